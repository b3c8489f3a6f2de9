/*
 * Writes JSON values as stored text and reads that text back. Stored text is plain JSON except
 * where JSON cannot say something. A non-finite float is written as a one-member object under the
 * float tag. An object that would itself read as a tag is wrapped in an object under the object
 * tag, so reading never mistakes data for a tag. The writer counts nesting as it goes, with each
 * wrapper a level of its own, and throws StoredTextTooDeep past kMaxStoredDepth; parse_tagged
 * parses under a row depth limit and then undoes the tags.
 */
#include "stored_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "tovaline/core/json_string.hpp"
#include "tovaline/core/utf8.hpp"

namespace tovaline::checkpoint {
namespace {

constexpr const char* kFloatTag = "$tovaline_float";
constexpr const char* kObjectTag = "$tovaline_object";
constexpr std::string_view kTagPrefix = "$tovaline_";

// Example: {"$tovaline_float": 1} is tagged and so gets wrapped when written; {"$tovaline_float":
// 1, "b": 2} is not.
bool is_tagged(const json& value) {
    return value.is_object() && value.size() == 1 && (value.contains(kFloatTag) || value.contains(kObjectTag));
}

// Writes stored text straight from the value, checking its depth as it goes:
// no tagged copy of the value is built and the text is not scanned again.
class StoredTextWriter {
public:
    explicit StoredTextWriter(std::string& out) : out_(out) {}

    // Dispatches on type; only arrays, objects and non-finite floats are checked against the depth
    // limit.
    void value(const json& value, std::size_t depth) {
        switch (value.type()) {
            case json::value_t::object: object(value, depth); return;
            case json::value_t::array: array(value, depth); return;
            case json::value_t::string: string(value.get_ref<const std::string&>()); return;
            case json::value_t::number_float: number(value.get<double>(), depth); return;
            case json::value_t::number_integer: integer(value.get<std::int64_t>()); return;
            case json::value_t::number_unsigned: integer(value.get<std::uint64_t>()); return;
            case json::value_t::boolean: out_ += value.get<bool>() ? "true" : "false"; return;
            case json::value_t::null: out_ += "null"; return;
            default: out_ += value.dump(); return;  // binary and discarded: as the library prints them
        }
    }

    // The elements [start, stop) of an array, as an array of their own.
    void elements(const json& list, std::size_t start, std::size_t stop, std::size_t depth) {
        // The array itself is one level, so a range written at depth 0 is checked like a top-level
        // array.
        depth = open(depth);
        out_.push_back('[');
        const auto& items = list.get_ref<const json::array_t&>();
        for (std::size_t i = start; i < stop; ++i) {
            if (i != start) out_.push_back(',');
            this->value(items[i], depth);
        }
        out_.push_back(']');
    }

private:
    // Returns the depth for the children. A value opened at kMaxStoredDepth - 1 passes; one at
    // kMaxStoredDepth throws.
    static std::size_t open(std::size_t depth) {
        if (depth >= kMaxStoredDepth) throw StoredTextTooDeep();
        return depth + 1;
    }

    void object(const json& value, std::size_t depth) {
        const bool wrapped = is_tagged(value);
        if (wrapped) {
            // The wrapper is a level of its own, so a tagged object takes two.
            depth = open(depth);
            out_ += "{\"$tovaline_object\":";
        }
        depth = open(depth);
        out_.push_back('{');
        bool first = true;
        for (const auto& [name, item] : value.get_ref<const json::object_t&>()) {
            if (!first) out_.push_back(',');
            first = false;
            string(name);
            out_.push_back(':');
            this->value(item, depth);
        }
        out_.push_back('}');
        if (wrapped) out_.push_back('}');
    }


    void string(const std::string& text) { append_stored_string(text, out_); }

    void number(double number, std::size_t depth) {
        if (std::isfinite(number)) {
            // The library's own shortest form, as its print writes it ("1e+15", "2.0").
            std::array<char, 64> buffer{};
            char* end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
            out_.append(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
            return;
        }
        // The tag object is checked as a level, but its result is dropped, since it holds only a
        // string.
        open(depth);
        out_ += std::isnan(number) ? "{\"$tovaline_float\":\"NaN\"}"
                : number > 0      ? "{\"$tovaline_float\":\"Infinity\"}"
                                  : "{\"$tovaline_float\":\"-Infinity\"}";
    }

    template <class Integer>
    void integer(Integer number) {
        // 24 characters hold any 64-bit integer: at most 20 digits and a sign.
        std::array<char, 24> buffer{};
        const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
        out_.append(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
    }

    void array(const json& value, std::size_t depth) { elements(value, 0, value.size(), depth); }

    std::string& out_;
};

// Only these three exact spellings become numbers; any other string is left as it is.
std::optional<double> non_finite_named(const std::string& text) {
    const double infinity = std::numeric_limits<double>::infinity();
    if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (text == "Infinity") return infinity;
    if (text == "-Infinity") return -infinity;
    return std::nullopt;
}

// A float tag with a known name becomes that number. An object tag's inner object replaces the
// wrapper, and only its members are untagged, so a tag-shaped object that was wrapped stays as
// written. Anything else is searched member by member.
void untag(json& value) {
    if (!value.is_structured()) return;
    if (value.is_object() && value.size() == 1) {
        if (const auto found = value.find(kFloatTag); found != value.end() && found->is_string()) {
            if (const std::optional<double> number = non_finite_named(found->get_ref<const std::string&>())) {
                value = *number;
                return;
            }
        }
        if (const auto found = value.find(kObjectTag); found != value.end() && found->is_object()) {
            json inner = std::move(*found);
            for (auto& [name, item] : inner.items()) untag(item);
            value = std::move(inner);
            return;
        }
    }
    for (json& item : value) untag(item);
}

}  // namespace

StoredTextTooDeep::StoredTextTooDeep()
    : std::runtime_error("it nests deeper than " + std::to_string(kMaxStoredDepth) + " levels as stored") {}

// About as many bytes as the stored text of `value` takes (exact for plain
// text and structure, a guess for numbers): reserved up front, a large value's
// text is written into one buffer instead of being copied each time it grows.
std::size_t size_estimate(const json& value) {
    // Example: {"ab":[1,"x"]} gives 2 + (2+4) + (2 + 1+8 + 1+3) = 22, against 14 bytes of text.
    // The 4 per member covers the name's quotes, the colon and a comma.
    switch (value.type()) {
        case json::value_t::object: {
            std::size_t size = 2;
            for (const auto& [name, item] : value.get_ref<const json::object_t&>()) size += name.size() + 4 + size_estimate(item);
            return size;
        }
        case json::value_t::array: {
            std::size_t size = 2;
            for (const json& item : value.get_ref<const json::array_t&>()) size += 1 + size_estimate(item);
            return size;
        }
        case json::value_t::string: return value.get_ref<const std::string&>().size() + 2;
        default: return 8;
    }
}

std::string stored_text(const json& value) {
    std::string text;
    // Scalars are short, so only arrays and objects reserve up front.
    if (value.is_structured()) text.reserve(size_estimate(value));
    StoredTextWriter(text).value(value, 0);
    return text;
}

void append_stored_string(std::string_view text, std::string& out) {
    // The library's own error for text it cannot print (type_error 316).
    if (!core::is_valid_utf8(text)) (void)json(std::string(text)).dump();
    // Valid text is appended as a quoted JSON string.
    core::append_json_string(text, out);
}

std::string stored_elements(const json& list, std::size_t start, std::size_t stop) {
    std::string text;
    StoredTextWriter(text).elements(list, start, stop, 0);
    return text;
}

json parse_tagged(std::string_view text) {
    json value = parse_json(text, kMaxRowDepth);
    // The walk runs only when the prefix occurs somewhere in the text, as every tag the writer
    // makes does. A plain string holding the prefix starts a walk that changes only objects of the
    // exact tag shape.
    if (text.find(kTagPrefix) != std::string_view::npos) untag(value);
    return value;
}

}  // namespace tovaline::checkpoint
