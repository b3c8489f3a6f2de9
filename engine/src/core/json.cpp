#include "tovaline/core/json.hpp"

#include <cstddef>
#include <limits>
#include <string>

#include "canonical_writer.hpp"

namespace tovaline {

namespace {
const json& null_value() noexcept {
    static const json null;
    return null;
}
}  // namespace

json parse_json(std::string_view text, std::size_t max_depth) {
    // The callback runs as each value starts, before anything deeper is built.
    const json::parser_callback_t bound_depth = [max_depth](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            static_cast<std::size_t>(depth) >= max_depth)
            throw JsonTextError("JSON nested deeper than " + std::to_string(max_depth) + " levels");
        return true;
    };
    try {
        return json::parse(text, bound_depth);
    } catch (const json::parse_error& error) {
        throw JsonTextError("malformed JSON at byte " + std::to_string(error.byte));
    } catch (const json::out_of_range&) {
        throw JsonTextError("malformed JSON: a number is out of range");
    }
}

json parse_json_or_discarded(std::string_view text) {
    try {
        return parse_json(text);
    } catch (const JsonTextError&) {
        return json(json::value_t::discarded);
    }
}

const json& member(const json& object, std::string_view name) noexcept {
    if (!object.is_object()) return null_value();
    const auto& members = object.get_ref<const json::object_t&>();
    for (const auto& entry : members) {
        if (entry.first == name) return entry.second;
    }
    return null_value();
}

std::string canonical_text(const json& value) {
    std::string out;
    core::detail::write_canonical(value, out, core::detail::CanonicalStyle::lenient,
                                  std::numeric_limits<std::size_t>::max());
    return out;
}

}  // namespace tovaline
