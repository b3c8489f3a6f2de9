/*
 * Writes a JSON value as canonical text by recursion: object members are sorted by key, arrays
 * keep their order, and no whitespace goes between tokens. write_canonical starts write_value at
 * depth 0, and each nested array or object adds one level. In the strict style, keys and strings
 * pass a UTF-8 check, floating values go through write_double, and anything refused throws
 * std::invalid_argument. The lenient style hands every scalar and key to the JSON library's dump,
 * with invalid UTF-8 replaced.
 */
#include "canonical_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "tovaline/core/json_string.hpp"
#include "tovaline/core/utf8.hpp"

namespace tovaline::core::detail {
namespace {

// Validity is checked before anything is appended. A throw from here or from deeper leaves `out`
// holding whatever earlier members and elements were already written.
void write_strict_string(std::string_view text, std::string& out) {
    if (!is_valid_utf8(text)) throw std::invalid_argument("canonical JSON: a string is not valid UTF-8");
    append_json_string(text, out);
}

// Shortest text that reads back as the same double; a '.0' keeps an integral
// value floating when it is read back.
void write_double(double value, std::string& out) {
    if (!std::isfinite(value)) throw std::invalid_argument("canonical JSON: a number is not finite (NaN or infinity)");
    std::array<char, 32> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    (void)error;  // 32 bytes always hold the shortest form of a double
    const std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    out += text;
    // to_chars prints 3.0 as "3", so ".0" is added to give "3.0". Text such as "0.5" or "1e+20"
    // already reads back as floating and is left alone.
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void write_value(const json& value, std::string& out, CanonicalStyle style, std::size_t depth, std::size_t max_depth) {
    const bool strict = style == CanonicalStyle::strict;
    // Only containers count toward the bound. With max_depth 1, a top-level object at depth 0
    // passes, but an object or array inside it arrives at depth 1 and is refused.
    if ((value.is_object() || value.is_array()) && strict && depth >= max_depth) {
        throw std::invalid_argument("canonical JSON: nesting deeper than " + std::to_string(max_depth) + " levels");
    }
    if (value.is_object()) {
        // Pointers into the object, so sorting moves no keys or values.
        std::vector<const json::object_t::value_type*> members;
        members.reserve(value.size());
        for (const auto& entry : value.get_ref<const json::object_t&>()) members.push_back(&entry);
        // std::string compares like memcmp: bytewise, unsigned.
        std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
        out.push_back('{');
        bool first = true;
        for (const auto* entry : members) {
            if (!first) out.push_back(',');
            first = false;
            if (strict) {
                write_strict_string(entry->first, out);
            } else {
                out += json(entry->first).dump(-1, ' ', false, json::error_handler_t::replace);
            }
            out.push_back(':');
            write_value(entry->second, out, style, depth + 1, max_depth);
        }
        out.push_back('}');
    } else if (value.is_array()) {
        out.push_back('[');
        bool first = true;
        for (const auto& element : value) {
            if (!first) out.push_back(',');
            first = false;
            write_value(element, out, style, depth + 1, max_depth);
        }
        out.push_back(']');
    } else if (!strict) {
        // Invalid UTF-8 is replaced rather than thrown: a cache key must never fail.
        out += value.dump(-1, ' ', false, json::error_handler_t::replace);
    } else if (value.is_string()) {
        write_strict_string(value.get_ref<const std::string&>(), out);
    } else if (value.is_number_float()) {
        write_double(value.get<double>(), out);
    } else if (value.is_number_unsigned()) {
        // Unsigned is tested before signed and read as uint64_t, so values beyond the int64_t
        // range print in full.
        out += std::to_string(value.get<std::uint64_t>());
    } else if (value.is_number_integer()) {
        out += std::to_string(value.get<std::int64_t>());
    } else if (value.is_boolean()) {
        out += value.get<bool>() ? "true" : "false";
    } else if (value.is_null()) {
        out += "null";
    } else {
        throw std::invalid_argument("canonical JSON: a value has no JSON text (binary or discarded)");
    }
}

}  // namespace

void write_canonical(const json& value, std::string& out, CanonicalStyle style, std::size_t max_depth) {
    write_value(value, out, style, 0, max_depth);
}

}  // namespace tovaline::core::detail
