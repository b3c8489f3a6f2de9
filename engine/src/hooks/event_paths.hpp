#pragma once
// Reading a runtime event through the paths a definition names: JSON pointers
// into the event's data and the placeholders of an input template.

#include <optional>
#include <string>

#include "tovaline/core/json.hpp"
#include "tovaline/hooks/runtime_event.hpp"

namespace tovaline::hooks {

// True for "" (the whole value) and every well-formed JSON pointer.
bool valid_pointer(const std::string& pointer) noexcept;

// The value at `pointer` inside `value`; null when there is none (a missing
// member, an index out of range or not a number).
const json* find_at(const json& value, const std::string& pointer) noexcept;

// Why `value_template` cannot be used (a bad placeholder, nesting deeper than
// `max_depth`); nothing when it can.
std::optional<std::string> template_problem(const json& value_template, std::size_t max_depth);

// The template with every placeholder replaced by the event's value.
json render_template(const json& value_template, const RuntimeEvent& event);

}  // namespace tovaline::hooks
