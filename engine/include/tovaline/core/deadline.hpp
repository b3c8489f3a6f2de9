#pragma once
// Deadlines from timeouts of any size: an enormous timeout means "no practical
// deadline", never an overflow into the past.

#include <chrono>
#include <cstdint>

namespace tovaline::core {

// `now` + `ms` milliseconds, saturating at the clock's maximum.
std::chrono::steady_clock::time_point saturating_deadline(std::chrono::steady_clock::time_point now,
                                                          std::uint64_t ms) noexcept;

// `timeout` from now (a negative one: now), saturating at the clock's maximum.
std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds timeout) noexcept;

}  // namespace tovaline::core
