#pragma once
// The JSON text a value is stored as, and the value of stored text. JSON has
// no NaN or infinities: stored text spells a non-finite float as the
// one-member object {"$tovaline_float": "NaN" | "Infinity" | "-Infinity"}, and
// wraps a value's own one-member object under either tag as
// {"$tovaline_object": {...}}, so reading back gives every value exactly. Rows
// written before this form hold no tags and read back as they were.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tovaline/core/json.hpp"

namespace tovaline::checkpoint {

// How deep stored text may nest. A value nests at most kMaxJsonDepth levels
// (refused where values enter the engine); the tags add at most one level per
// level of the value, plus one for a float's, and the records around a value a
// few of their own (a pending write's {"command": {"updates": [{"value":
// ...}]}}, a Send's input in {"sends": [{"input": ...}]}).
inline constexpr std::size_t kEnvelopeDepth = 4;
inline constexpr std::size_t kMaxStoredDepth = 2 * kMaxJsonDepth + 1 + kEnvelopeDepth;
// A row may bundle stored texts in an array of its own (PostgreSQL's channel
// values: [[channel, version, value], ...]).
inline constexpr std::size_t kMaxRowDepth = kMaxStoredDepth + 2;

// Stored text that would nest deeper than kMaxStoredDepth: no reader would take it back.
class StoredTextTooDeep : public std::runtime_error {
public:
    StoredTextTooDeep();
};

// The text of `value` as stored, written in one pass: member order kept,
// non-finite floats and the value's own tag-like objects tagged. The bytes
// are those of the JSON library's compact print of the tagged value. Throws
// json's type_error 316 for text that is not valid UTF-8, StoredTextTooDeep
// when the text would nest deeper than kMaxStoredDepth.
std::string stored_text(const json& value);
// Appends the stored text of a string to `out` (json's type_error 316 for
// text that is not valid UTF-8).
void append_stored_string(std::string_view text, std::string& out);
// The stored text of the elements [start, stop) of array `list`, as an array
// of their own: the text stored_text gives for that slice, without copying it.
std::string stored_elements(const json& list, std::size_t start, std::size_t stop);

// The value of stored text, tags undone; json's own exceptions (and
// JSONTextError for text nested deeper than kMaxRowDepth) when damaged.
json parse_tagged(std::string_view text);

}  // namespace tovaline::checkpoint
