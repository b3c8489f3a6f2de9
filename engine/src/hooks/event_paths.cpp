/*
 * Interprets the JSON pointers and ${...} placeholders that hook definitions name, against a
 * RuntimeEvent. template_problem() checks a template in advance, refusing unknown placeholders and
 * nesting past a depth bound. render_template() later copies the template, replacing each
 * placeholder string with the event's type, owner scope, run id or a value from its data. Pointer
 * parsing is left to the JSON library; valid_pointer and find_at turn its exceptions into false or
 * null.
 */
#include "event_paths.hpp"

#include <string_view>

namespace tovaline::hooks {

namespace {

// A placeholder is a whole string "${name}": "${type}", "${owner_scope}",
// "${run_id}", "${data}" or "${data/a/b}" (a JSON pointer into the data).
std::optional<std::string_view> placeholder(const json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    // Only a whole string counts as a placeholder. "${data/a}" yields "data/a", "${}" yields an
    // empty name that known_placeholder refuses, and "id ${run_id}" is plain text.
    if (text.size() < 3 || text.compare(0, 2, "${") != 0 || text.back() != '}') return std::nullopt;
    return std::string_view(text).substr(2, text.size() - 3);
}

constexpr std::string_view kData = "data";

bool known_placeholder(std::string_view name) {
    if (name == "type" || name == "owner_scope" || name == "run_id" || name == kData) return true;
    // "data/a/b" is checked as the pointer "/a/b". "datax" fails the '/' test, and a bare "data"
    // has already matched above.
    return name.substr(0, kData.size()) == kData && name.size() > kData.size() && name[kData.size()] == '/' &&
           valid_pointer(std::string(name.substr(kData.size())));
}

json resolve(std::string_view name, const RuntimeEvent& event) {
    if (name == "type") return event.type;
    if (name == "owner_scope") return event.owner_scope;
    if (name == "run_id") return event.run_id;
    // Reached for "data" and "data/..."; "data" becomes the pointer "", which is the whole data. A
    // pointer that finds nothing renders as JSON null rather than failing.
    const json* found = find_at(event.data, std::string(name.substr(kData.size())));
    return found != nullptr ? *found : json();
}

std::optional<std::string> check(const json& value, std::size_t depth_left) {
    if (auto name = placeholder(value)) {
        if (!known_placeholder(*name)) return "unknown placeholder \"${" + std::string(*name) + "}\"";
        return std::nullopt;
    }
    if (!value.is_structured()) return std::nullopt;
    // Placeholders are tested before depth, so a placeholder string at depth 0 still passes. With
    // max_depth 1, an object of scalars passes, but an object nested inside it is refused.
    if (depth_left == 0) return std::string("nested too deeply");
    for (const auto& item : value) {
        // The first problem found, in iteration order, is the one reported.
        if (auto problem = check(item, depth_left - 1)) return problem;
    }
    return std::nullopt;
}

}  // namespace

bool valid_pointer(const std::string& pointer) noexcept {
    try {
        json::json_pointer parsed(pointer);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

const json* find_at(const json& value, const std::string& pointer) noexcept {
    try {
        const json::json_pointer parsed(pointer);
        // Testing contains() first keeps at() from throwing on a missing member or an index out of
        // range.
        if (!value.contains(parsed)) return nullptr;
        return &value.at(parsed);
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::optional<std::string> template_problem(const json& value_template, std::size_t max_depth) {
    return check(value_template, max_depth);
}

json render_template(const json& value_template, const RuntimeEvent& event) {
    if (auto name = placeholder(value_template)) return resolve(*name, event);
    if (!value_template.is_structured()) return value_template;
    // Objects keep their keys and arrays their order. Only values that are whole placeholders are
    // replaced.
    json out = value_template.is_object() ? json::object() : json::array();
    if (value_template.is_object()) {
        for (const auto& [key, item] : value_template.items()) out[key] = render_template(item, event);
    } else {
        for (const auto& item : value_template) out.push_back(render_template(item, event));
    }
    return out;
}

}  // namespace tovaline::hooks
