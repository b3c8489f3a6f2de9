#pragma once
// The engine's JSON value. Ordered objects, so a Python dict's member order
// survives a round trip through the engine and back.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tovaline {

using json = nlohmann::ordered_json;

// Reads one member of an object without a presence test: a missing member, or a
// value that is not an object at all, reads as null. nlohmann's const operator[]
// is undefined for a missing key, so engine code reads optional members through this.
const json& member(const json& object, std::string_view name) noexcept;

// Text of a value with object keys sorted at every level, for digests and cache
// keys: two values that differ only in member order print the same.
std::string canonical_text(const json& value);

}  // namespace tovaline
