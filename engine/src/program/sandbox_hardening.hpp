#pragma once
// The script that prepares every sandbox global before the builder and the
// program see it.

#include <cstdint>

namespace tovaline::program {

extern const char* const kSandboxHardeningScript;

// The most character comparisons one string search of a program may need at
// worst (text length times pattern length): the engine searches without
// looking at its interrupt callback, so this bounds how long one search can
// outlast the wall-time limit (a fraction of a second).
inline constexpr std::uint64_t kMaxSearchComparisons = std::uint64_t{1} << 33;

// The longest run of combining marks a text handed to normalize or
// localeCompare may hold: sorting such runs costs at most 32 steps per
// character of the text (under a second at the largest text the memory limit
// allows).
inline constexpr int kMaxCombiningMarkRun = 64;

}  // namespace tovaline::program
