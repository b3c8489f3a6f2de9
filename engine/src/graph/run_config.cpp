#include "tovaline/graph/run_config.hpp"

#include <limits>

namespace tovaline::graph {

RunMetadata::Clock::time_point saturating_deadline(RunMetadata::Clock::time_point now,
                                                   std::uint64_t ms) noexcept {
    using Clock = RunMetadata::Clock;
    using Rep = Clock::duration::rep;
    constexpr auto ticks_per_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(1)).count());
    // Unsigned arithmetic: the distance from `now` to the clock's maximum always
    // fits, whatever the sign of `now`.
    const auto now_ticks = static_cast<std::uint64_t>(now.time_since_epoch().count());
    const auto room_ticks = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max()) - now_ticks;
    if (ms > room_ticks / ticks_per_ms) return Clock::time_point::max();
    return Clock::time_point(Clock::duration(static_cast<Rep>(now_ticks + ms * ticks_per_ms)));
}

void RunMetadata::set_timeout_ms(std::uint64_t ms) { deadline = saturating_deadline(Clock::now(), ms); }

}  // namespace tovaline::graph
