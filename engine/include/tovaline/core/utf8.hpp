#pragma once
// Strict UTF-8 validation: the text the engine seals, digests or hands to Python
// must be well-formed (no overlong forms, no surrogates, nothing above U+10FFFF).

#include <string_view>

namespace tovaline::core {

bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace tovaline::core
