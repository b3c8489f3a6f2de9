#include "tovaline/json.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace tovaline {

namespace {
const json& null_value() noexcept {
    static const json null;
    return null;
}

void write_canonical(const json& value, std::string& out) {
    if (value.is_object()) {
        std::vector<const json::object_t::value_type*> members;
        members.reserve(value.size());
        for (const auto& entry : value.get_ref<const json::object_t&>()) members.push_back(&entry);
        std::sort(members.begin(), members.end(),
                  [](const auto* a, const auto* b) { return a->first < b->first; });
        out.push_back('{');
        bool first = true;
        for (const auto* entry : members) {
            if (!first) out.push_back(',');
            first = false;
            out += json(entry->first).dump();
            out.push_back(':');
            write_canonical(entry->second, out);
        }
        out.push_back('}');
    } else if (value.is_array()) {
        out.push_back('[');
        bool first = true;
        for (const auto& element : value) {
            if (!first) out.push_back(',');
            first = false;
            write_canonical(element, out);
        }
        out.push_back(']');
    } else {
        // Invalid UTF-8 is replaced rather than thrown: a digest must never fail.
        out += value.dump(-1, ' ', false, json::error_handler_t::replace);
    }
}
}  // namespace

json parse_json(std::string_view text) {
    // The callback runs as each value starts, before anything deeper is built.
    const json::parser_callback_t bound_depth = [](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            static_cast<std::size_t>(depth) >= kMaxJsonDepth)
            throw JsonTextError("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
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
    write_canonical(value, out);
    return out;
}

}  // namespace tovaline
