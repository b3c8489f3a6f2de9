#pragma once
// The cancel token of the run the calling thread is executing. The engine sets
// it for the length of a run (a run is synchronous on its thread); blocking
// work done on the run's behalf below the graph, which no token is handed to,
// reads it: a checkpoint store waiting for its database to come back stops
// waiting when the run is cancelled.

#include <memory>

#include "tovaline/core/cancel_token.hpp"

namespace tovaline::core {

class RunCancellationScope {
public:
    // Makes `token` (possibly null) the current one until destruction, which
    // restores the one before: a nested run on the same thread has its own.
    explicit RunCancellationScope(std::shared_ptr<CancelToken> token);
    ~RunCancellationScope();
    RunCancellationScope(const RunCancellationScope&) = delete;
    RunCancellationScope& operator=(const RunCancellationScope&) = delete;

    // The current run's token; null outside a run or for a run without one.
    static const std::shared_ptr<CancelToken>& current() noexcept;

private:
    std::shared_ptr<CancelToken>& current_;  // of this fiber or thread, which a run never leaves
    std::shared_ptr<CancelToken> previous_;
};

}  // namespace tovaline::core
