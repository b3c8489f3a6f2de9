#pragma once
// When a run must stop: its cancel token, its budget token or its deadline.
// The run loop checks between steps, the task runner before every attempt and
// after every retry wait.

#include <chrono>
#include <cstdint>
#include <string>

#include "tovaline/core/cancel_token.hpp"
#include "tovaline/graph/run_config.hpp"

namespace tovaline::graph {

class RunLimits {
public:
    RunLimits(const RunConfig& config, const RunMetadata& metadata) : config_(config), metadata_(metadata) {}

    bool budget_cancelled() const noexcept {
        return metadata_.budget_cancel_token && metadata_.budget_cancel_token->is_cancelled();
    }

    bool stopped() const noexcept {
        return (config_.cancel_token && config_.cancel_token->is_cancelled()) || budget_cancelled() ||
               (metadata_.deadline && std::chrono::steady_clock::now() >= *metadata_.deadline);
    }

    // A cancellation point: throws std::runtime_error naming the thread and
    // `step` when the run must stop. The message is built only once it does.
    void check(std::int32_t step) const;

private:
    const RunConfig& config_;
    const RunMetadata& metadata_;
};

}  // namespace tovaline::graph
