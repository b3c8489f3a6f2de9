#pragma once
// The one writer of canonical JSON text: object keys sorted bytewise at every
// level, no whitespace. Two styles share it:
//   lenient  for cache keys and digests that must never fail (canonical_text):
//            invalid UTF-8 is replaced, numbers print as the JSON library prints them;
//   strict   for sealed records (canonical_json): invalid UTF-8, non-finite
//            numbers and nesting deeper than a bound are refused, and floating
//            values print in their shortest round-trip form.

#include <cstddef>
#include <string>

#include "tovaline/core/json.hpp"

namespace tovaline::core::detail {

enum class CanonicalStyle { lenient, strict };

// Appends the canonical text of `value` to `out`. In the strict style it throws
// std::invalid_argument naming what was refused; `max_depth` bounds the nesting
// of arrays and objects (1 for a flat object).
void write_canonical(const json& value, std::string& out, CanonicalStyle style, std::size_t max_depth);

}  // namespace tovaline::core::detail
