#pragma once
// What to run (RunConfig) and under which invocation metadata (RunMetadata).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tovaline/core/cancel_token.hpp"
#include "tovaline/graph/graph_event.hpp"
#include "tovaline/core/json.hpp"

namespace tovaline::graph {

class UsageAccumulator;

// Copies share the token and the accumulator with their source.
// No comparison operators.
struct RunConfig {
    std::string thread_id;
    json input;
    std::int32_t max_steps = 50;
    StreamMode stream_mode = StreamMode::ALL;
    std::shared_ptr<core::CancelToken> cancel_token;     // optional
    std::shared_ptr<UsageAccumulator> usage;       // optional; totals across runs
    std::uint64_t model_token_budget = 0;          // 0: no ceiling
    bool resume_if_exists = false;                 // continue from the latest checkpoint
};

// Copied into the run context that nodes see. No comparison operators.
struct RunMetadata {
    using Clock = std::chrono::steady_clock;

    std::optional<Clock::time_point> deadline;
    std::string trace_id;
    std::string run_id;
    std::string owner_scope;
    std::shared_ptr<core::CancelToken> budget_cancel_token;  // optional

    // Deadline = now + ms. Saturates at the clock's maximum instead of
    // overflowing, so an enormous timeout means "no practical deadline".
    void set_timeout_ms(std::uint64_t ms);
    void clear_deadline() noexcept { deadline.reset(); }
    bool has_deadline() const noexcept { return deadline.has_value(); }
};

}  // namespace tovaline::graph
