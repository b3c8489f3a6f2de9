#include "tovaline/core/json.hpp"
#include "tovaline/core/json_depth.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "canonical_writer.hpp"

namespace tovaline {

namespace {
const json& null_value() noexcept {
    static const json null;
    return null;
}

}  // namespace

namespace {

// An array or object is made empty first and filled from a list of work: a
// container's members are all in place before any of them is filled, so the
// addresses the list holds stay valid.
using CopyWork = std::vector<std::pair<const json*, json*>>;

json shell(const json& from) {
    if (from.is_array()) return json(json::value_t::array);
    if (from.is_object()) return json(json::value_t::object);
    return from;
}

void fill(CopyWork& to_fill) {
    while (!to_fill.empty()) {
        const auto [from, to] = to_fill.back();
        to_fill.pop_back();
        if (from->is_array()) {
            auto& items = to->get_ref<json::array_t&>();
            items.reserve(from->size());
            for (const json& item : *from) items.push_back(shell(item));
        } else {
            // Appended as they are: the keys are unique already.
            auto& members = static_cast<json::object_t::Container&>(to->get_ref<json::object_t&>());
            members.reserve(from->size());
            for (const auto& [key, member] : from->get_ref<const json::object_t&>()) members.emplace_back(key, shell(member));
        }
        auto made = to->begin();
        for (auto item = from->begin(); item != from->end(); ++item, ++made) {
            if (item->is_structured()) to_fill.emplace_back(&*item, &*made);
        }
    }
}

}  // namespace

json copy_without_recursion(const json& value) {
    json copy = shell(value);
    CopyWork to_fill;
    if (value.is_structured()) to_fill.emplace_back(&value, &copy);
    fill(to_fill);
    return copy;
}

void append_copies(json::array_t::const_iterator first, json::array_t::const_iterator last, json::array_t& into) {
    // One list of work for the whole range, not one per element: a load
    // copies a conversation's messages this way.
    const std::size_t start = into.size();
    for (auto item = first; item != last; ++item) into.push_back(shell(*item));
    CopyWork to_fill;
    auto made = into.begin() + static_cast<std::ptrdiff_t>(start);
    for (auto item = first; item != last; ++item, ++made) {
        if (item->is_structured()) to_fill.emplace_back(&*item, &*made);
    }
    fill(to_fill);
}

namespace {

// The block glibc's allocator hands out for `bytes`: with its size word, rounded
// up to 16 bytes, 32 at least.
std::size_t block(std::size_t bytes) { return std::max<std::size_t>(32, (bytes + 8 + 15) & ~std::size_t{15}); }
// A container's buffer: none while it has no room.
std::size_t buffer(std::size_t bytes) { return bytes > 0 ? block(bytes) : 0; }

// A string's characters live in the string itself up to this many.
constexpr std::size_t kShortString = std::string().capacity();

std::size_t text_bytes(const std::string& text) {
    return text.capacity() > kShortString ? block(text.capacity() + 1) : 0;
}

}  // namespace

std::size_t heap_bytes_below(const json& value) {
    std::size_t bytes = 0;
    std::vector<const json*> to_visit{&value};
    while (!to_visit.empty()) {
        const json& next = *to_visit.back();
        to_visit.pop_back();
        // The json value holds a pointer to its string, array or object.
        switch (next.type()) {
            case json::value_t::string: {
                const auto& text = next.get_ref<const std::string&>();
                bytes += block(sizeof(std::string)) + text_bytes(text);
                break;
            }
            case json::value_t::array: {
                const auto& items = next.get_ref<const json::array_t&>();
                bytes += block(sizeof(json::array_t)) + buffer(items.capacity() * sizeof(json));
                for (const json& item : items) to_visit.push_back(&item);
                break;
            }
            case json::value_t::object: {
                const auto& members = static_cast<const json::object_t::Container&>(next.get_ref<const json::object_t&>());
                bytes += block(sizeof(json::object_t)) + buffer(members.capacity() * sizeof(json::object_t::value_type));
                for (const auto& [key, member] : members) {
                    bytes += text_bytes(key);
                    to_visit.push_back(&member);
                }
                break;
            }
            case json::value_t::binary:
                bytes += block(sizeof(json::binary_t)) + buffer(next.get_binary().capacity());
                break;
            default:
                break;  // held in the value itself
        }
    }
    return bytes;
}

// Measured before anything is parsed: cheaper than asking the parser at every
// value, and a text past the bound never reaches the parser at all.
bool nests_deeper_than(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

json parse_json(std::string_view text, std::size_t max_depth) {
    if (nests_deeper_than(text, max_depth)) {
        throw JSONTextError("JSON nested deeper than " + std::to_string(max_depth) + " levels");
    }
    try {
        return json::parse(text);
    } catch (const json::parse_error& error) {
        throw JSONTextError("malformed JSON at byte " + std::to_string(error.byte));
    } catch (const json::out_of_range&) {
        throw JSONTextError("malformed JSON: a number is out of range");
    }
}

json parse_json_or_discarded(std::string_view text) {
    try {
        return parse_json(text);
    } catch (const JSONTextError&) {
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
