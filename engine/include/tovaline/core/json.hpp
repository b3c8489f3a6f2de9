#pragma once
// The engine's JSON value. Ordered objects, so a Python dict's member order
// survives a round trip through the engine and back.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tovaline {

using json = nlohmann::ordered_json;

// Reads one member of an object without a presence test: a missing member, or a
// value that is not an object at all, reads as null. nlohmann's const operator[]
// is undefined for a missing key, so engine code reads optional members through this.
const json& member(const json& object, std::string_view name) noexcept;

// Deepest nesting of objects and arrays accepted in JSON text from outside the
// engine. The library parses without recursion, but copying, printing and
// converting a value recurse once per level: 1000 levels stay well inside a
// worker thread's stack (also under the address sanitizer), and no chat reply,
// schema file or stored state needs more.
inline constexpr std::size_t kMaxJsonDepth = 1000;

// Text that parse_json refused. The message says why in the engine's words
// (malformed at a byte offset, or nested too deeply); callers add where the
// text came from.
class JSONTextError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The one parser of JSON text from outside the engine: server replies, stream
// events, tool-call arguments, schema files, stored rows. Nesting deeper than
// max_depth fails before it is built, so no such text can exhaust the stack.
json parse_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// The same for callers that only ask whether the text held a value: a discarded
// value (is_discarded()) when it did not.
json parse_json_or_discarded(std::string_view text);

// A copy of `value` made without recursion. The library's copy recurses once
// per level on the caller's stack, a couple of hundred bytes a level: a value
// as deep as the engine takes, copied on a thread with a small stack (a store
// read from a Python thread), would overflow it.
json copy_without_recursion(const json& value);
// Appends copies of the elements [first, last) to `into`, made as
// copy_without_recursion makes them.
void append_copies(json::array_t::const_iterator first, json::array_t::const_iterator last, json::array_t& into);

// About how many bytes of heap `value` owns below itself (its own object not
// counted): every string, array and object, their buffers and the allocator's
// bookkeeping of each. Walked without recursion, as copies are made. For a
// bound on memory that values fill (a cache of decoded lists): a list of short
// messages takes several times its text's bytes.
std::size_t heap_bytes_below(const json& value);

// Text of a value with object keys sorted at every level, for digests and cache
// keys: two values that differ only in member order print the same.
std::string canonical_text(const json& value);

}  // namespace tovaline
