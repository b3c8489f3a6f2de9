/*
 * Checks how a retry policy turns an attempt number and a spread value into a delay, and which
 * member the policy check names first when a value is unusable.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tovaline/graph/retry_policy.hpp"

using namespace tovaline::graph;

TEST(RetryPolicy, DelayGrowsAndNoSpreadTakesItPastTheCap) {
    RetryPolicy policy;
    policy.initial_delay_ms = 100;
    policy.backoff_multiplier = 2.0f;
    policy.max_delay_ms = 1000;
    policy.jitter_pct = 0.5f;
    // The delay is the initial delay times the multiplier raised to attempt minus one: attempt 3
    // gives 100 × 2² = 400 ms, and a spread of 0 leaves it as is.
    EXPECT_DOUBLE_EQ(retry_delay_ms(policy, 1, 0.0), 100.0);
    EXPECT_DOUBLE_EQ(retry_delay_ms(policy, 3, 0.0), 400.0);
    // The spread scales jitter_pct: 1.0 adds half of 400 ms for 600, and -1.0 takes half away for
    // 200.
    EXPECT_DOUBLE_EQ(retry_delay_ms(policy, 3, 1.0), 600.0);
    EXPECT_DOUBLE_EQ(retry_delay_ms(policy, 3, -1.0), 200.0);
    // 800 ms spread up by half would be 1200 ms: the cap holds after the spread.
    EXPECT_DOUBLE_EQ(retry_delay_ms(policy, 4, 1.0), 1000.0);
    // At attempt 30 the unspread delay is far past the cap, which still bounds the result.
    EXPECT_DOUBLE_EQ(retry_delay_ms(policy, 30, 1.0), 1000.0);
}

TEST(RetryPolicy, FaultNamesTheFirstUnusableMember) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    // A default policy has no fault, shown by a null member.
    EXPECT_EQ(find_retry_policy_fault(RetryPolicy{}).member, nullptr);
    struct Case {
        RetryPolicy policy;
        const char* member;
    };
    // Each case breaks one member, listed in order as max_retries, initial_delay_ms,
    // backoff_multiplier, max_delay_ms and jitter_pct; NaN, infinity, negatives and a jitter above
    // 1 are each refused.
    const Case cases[] = {
        {{-1, 100, 2.0f, 5000, 0.0f}, "max_retries"},
        {{0, -1, 2.0f, 5000, 0.0f}, "initial_delay_ms"},
        {{0, 100, nan, 5000, 0.0f}, "backoff_multiplier"},
        {{0, 100, infinity, 5000, 0.0f}, "backoff_multiplier"},
        {{0, 100, -2.0f, 5000, 0.0f}, "backoff_multiplier"},
        {{0, 100, 2.0f, -1, 0.0f}, "max_delay_ms"},
        {{0, 100, 2.0f, 5000, 1.01f}, "jitter_pct"},
        {{0, 100, 2.0f, 5000, -0.1f}, "jitter_pct"},
        {{0, 100, 2.0f, 5000, nan}, "jitter_pct"},
    };
    for (const auto& c : cases) {
        const RetryPolicyFault fault = find_retry_policy_fault(c.policy);
        ASSERT_NE(fault.member, nullptr) << c.member;
        EXPECT_EQ(std::string(fault.member), c.member);
    }
    // Zero passes for every member, and a jitter of exactly 1.0 passes, so the upper bound on
    // jitter is inclusive.
    EXPECT_EQ(find_retry_policy_fault({0, 0, 0.0f, 0, 1.0f}).member, nullptr);
}
