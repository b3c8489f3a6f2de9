#pragma once
// What the program layer's sealed records share: the enumerations' canonical
// names (core/enum_names.hpp) and the checks of the fields several records hold.

#include <string>
#include <string_view>

#include "tovaline/core/enum_names.hpp"
#include "tovaline/program/enumerations.hpp"

namespace tovaline::program::detail {

// std::invalid_argument "<where>: <field> ..." unless the value is a
// "sha256:<64 hex>" digest, or a text that is not empty.
void require_digest(std::string_view where, std::string_view field, std::string_view value);
void require_text(std::string_view where, std::string_view field, std::string_view value);

// std::invalid_argument "<where>: <what>": a record's refusal of what it was given.
[[noreturn]] void refuse(std::string_view where, const std::string& what);

}  // namespace tovaline::program::detail
