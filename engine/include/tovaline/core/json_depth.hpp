#pragma once
// How deep arrays and objects nest in JSON text, measured in one pass over its
// bytes: parse_json's bound, and the check of a writer that must not produce
// text its reader would refuse.

#include <cstddef>
#include <string_view>

namespace tovaline {

bool nests_deeper_than(std::string_view text, std::size_t max_depth);

}  // namespace tovaline
