/*
 * Validates a retry policy and derives each retry's wait from it: initial delay times an
 * exponential backoff, then jitter, then the cap.
 */
#include "tovaline/graph/retry_policy.hpp"

#include <algorithm>
#include <cmath>

namespace tovaline::graph {

RetryPolicyFault find_retry_policy_fault(const RetryPolicy& policy) {
    constexpr const char* non_negative_integer = "must be a non-negative integer";
    if (policy.max_retries < 0) return {"max_retries", non_negative_integer};
    if (policy.initial_delay_ms < 0) return {"initial_delay_ms", non_negative_integer};
    if (!std::isfinite(policy.backoff_multiplier) || policy.backoff_multiplier < 0)
        return {"backoff_multiplier", "must be a finite non-negative number"};
    if (policy.max_delay_ms < 0) return {"max_delay_ms", non_negative_integer};
    // Written as a negated range test so that a NaN fraction also fails.
    if (!(policy.jitter_pct >= 0 && policy.jitter_pct <= 1))
        return {"jitter_pct", "must be a fraction from 0 to 1 (0.1 is +-10 %)"};
    return {};
}

double retry_delay_ms(const RetryPolicy& policy, int retry, double spread) {
    // Retry 1 waits initial_delay_ms. For example, initial 100, multiplier 2 and retry 3 give 400;
    // spread 0.5 with jitter 0.1 gives 420; a cap of 300 returns 300.
    double delay = policy.initial_delay_ms * std::pow(static_cast<double>(policy.backoff_multiplier), retry - 1);
    delay *= 1.0 + spread * policy.jitter_pct;
    // Capped last, so no spread can take a wait past the cap.
    return std::isnan(delay) ? 0.0 : std::clamp(delay, 0.0, static_cast<double>(std::max(policy.max_delay_ms, 0)));
}

}  // namespace tovaline::graph
