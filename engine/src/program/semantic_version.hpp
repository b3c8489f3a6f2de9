#pragma once
// Semantic versions (MAJOR.MINOR.PATCH, then optionally -prerelease and
// +build), the form every executable's version takes.

#include <string_view>

namespace tovaline::program {

bool is_semantic_version(std::string_view text) noexcept;

}  // namespace tovaline::program
