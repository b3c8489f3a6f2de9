/*
 * Turns a timeout into a steady_clock deadline that stops at the clock's maximum instead of
 * overflowing.
 */
#include "tovaline/core/deadline.hpp"

#include <limits>

namespace tovaline::core {

std::chrono::steady_clock::time_point saturating_deadline(std::chrono::steady_clock::time_point now,
                                                          std::uint64_t ms) noexcept {
    using Clock = std::chrono::steady_clock;
    using Rep = Clock::duration::rep;
    constexpr auto ticks_per_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(1)).count());
    // Unsigned arithmetic: the distance from `now` to the clock's maximum always
    // fits, whatever the sign of `now`.
    const auto now_ticks = static_cast<std::uint64_t>(now.time_since_epoch().count());
    const auto room_ticks = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max()) - now_ticks;
    // Dividing the room, rather than multiplying ms, keeps the test itself from overflowing. With
    // 1,000,000 ticks per ms and 5,000,000 ticks of room, 5 ms fits and 6 ms gives
    // time_point::max().
    if (ms > room_ticks / ticks_per_ms) return Clock::time_point::max();
    return Clock::time_point(Clock::duration(static_cast<Rep>(now_ticks + ms * ticks_per_ms)));
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds timeout) noexcept {
    // A negative timeout counts as zero, a deadline of now.
    return saturating_deadline(std::chrono::steady_clock::now(),
                               timeout.count() < 0 ? 0 : static_cast<std::uint64_t>(timeout.count()));
}

}  // namespace tovaline::core
