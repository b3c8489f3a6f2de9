#pragma once
// When a run must stop: its one stop signal, made at admission from its cancel
// token, its budget token and its deadline (see core::RunStopSignal). The run
// loop checks it between steps, the task runner before every attempt and after
// every retry wait; everything below the run is handed its token.

#include <cstdint>
#include <exception>
#include <memory>

#include "tovaline/core/run_stop_signal.hpp"
#include "tovaline/graph/run_config.hpp"

namespace tovaline::graph {

class RunLimits {
public:
    // `config` is read for as long as the limits live, by tasks on helper
    // threads too: the run's own copy, never its caller's.
    RunLimits(const RunConfig& config, const RunMetadata& metadata, bool token_watches_deadline)
        : config_(config),
          signal_(config.cancel_token, metadata.budget_cancel_token, metadata.deadline, token_watches_deadline) {}

    // The token every call below the run is handed, never null.
    const std::shared_ptr<core::CancelToken>& token() const noexcept { return signal_.token(); }

    bool stopped() const noexcept { return signal_.stopped(); }
    core::StopReason reason() const noexcept { return signal_.reason(); }

    // Stops the run from inside, as its caller's cancel would (its own token
    // only: never the caller's): a node's failure that must end it at once.
    void stop() const { signal_.token()->cancel(); }

    // A cancellation point: throws core::RunStoppedError naming the reason, the
    // thread and `step` when the run must stop. The message is built only once it does.
    void check(std::int32_t step) const {
        if (!stopped()) return;  // the common case, without an exception_ptr made and dropped
        if (const std::exception_ptr stop = stop_error(step)) std::rethrow_exception(stop);
    }

    // The error check(step) would throw; null while the run may go on.
    std::exception_ptr stop_error(std::int32_t step) const;

private:
    const RunConfig& config_;
    core::RunStopSignal signal_;
};

}  // namespace tovaline::graph
