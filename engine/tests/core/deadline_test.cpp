// Deadlines from timeouts of any size.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "tovaline/core/deadline.hpp"

namespace {

using namespace tovaline::core;
using Clock = std::chrono::steady_clock;

TEST(Deadline, SaturatesInsteadOfOverflowing) {
    const Clock::time_point now{std::chrono::hours(1)};
    EXPECT_EQ(saturating_deadline(now, 0), now);
    EXPECT_EQ(saturating_deadline(now, 1500), now + std::chrono::milliseconds(1500));
    EXPECT_EQ(saturating_deadline(now, std::numeric_limits<std::uint64_t>::max()), Clock::time_point::max());
    // The largest timeout that still fits, and the first one that does not.
    const auto room_ms = static_cast<std::uint64_t>((Clock::time_point::max() - now).count() / 1'000'000);
    EXPECT_LT(saturating_deadline(now, room_ms), Clock::time_point::max());
    EXPECT_EQ(saturating_deadline(now, room_ms + 1), Clock::time_point::max());
    // A clock whose epoch lies in the future of "now" still saturates soundly.
    const Clock::time_point before_epoch{-std::chrono::hours(1)};
    EXPECT_EQ(saturating_deadline(before_epoch, std::numeric_limits<std::uint64_t>::max()),
              Clock::time_point::max());
    EXPECT_EQ(saturating_deadline(before_epoch, 7200000), Clock::time_point{std::chrono::hours(1)});
}

TEST(Deadline, AfterATimeoutOfAnySize) {
    const auto before = Clock::now();
    const auto negative = deadline_after(std::chrono::milliseconds(-5));
    const auto after = Clock::now();
    EXPECT_GE(negative, before);
    EXPECT_LE(negative, after);
    EXPECT_EQ(deadline_after(std::chrono::milliseconds::max()), Clock::time_point::max());
}

}  // namespace
