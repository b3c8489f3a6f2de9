#pragma once
// A run's one stop signal. At admission the run makes its own token, which its
// caller's token, its budget token and a timer at its deadline cancel, each for
// its own reason (the first one wins and is remembered). Everything below the
// run (providers, transfers, tools, stores, nested runs) is handed this one
// token, so a call in flight hears the deadline and the budget as soon as the
// caller's cancel. Every run has one, even a run nothing outside can stop: the
// run stops itself through it when a node fails in a way that ends it at once.

#include <chrono>
#include <memory>
#include <optional>

#include "tovaline/core/cancel_token.hpp"
#include "tovaline/core/deadline_timers.hpp"

namespace tovaline::core {

class RunStopSignal {
public:
    using Clock = std::chrono::steady_clock;

    // Any of the three may be absent. `caller_watches_deadline`: the caller's
    // token already stops at `deadline` (a nested run's parent), so no timer of
    // our own is armed for it.
    RunStopSignal(const std::shared_ptr<CancelToken>& caller, const std::shared_ptr<CancelToken>& budget,
                  std::optional<Clock::time_point> deadline, bool caller_watches_deadline = false);
    // Disarms the deadline: a finished run leaves no timer behind.
    ~RunStopSignal();
    RunStopSignal(const RunStopSignal&) = delete;
    RunStopSignal& operator=(const RunStopSignal&) = delete;

    // The run's token, never null.
    const std::shared_ptr<CancelToken>& token() const noexcept { return token_; }
    bool stopped() const noexcept { return token_->is_cancelled(); }
    StopReason reason() const noexcept { return token_->reason(); }

private:
    std::shared_ptr<CancelToken> token_ = std::make_shared<CancelToken>();
    std::optional<DeadlineTimers::Ticket> timer_;
};

}  // namespace tovaline::core
