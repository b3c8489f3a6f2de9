#include "tovaline/core/run_stop_signal.hpp"

#include "tovaline/core/runtime.hpp"

namespace tovaline::core {

RunStopSignal::RunStopSignal(const std::shared_ptr<CancelToken>& caller, const std::shared_ptr<CancelToken>& budget,
                             std::optional<Clock::time_point> deadline, bool caller_watches_deadline) {
    // The end of time stands for no deadline: none given, none that can come, or
    // one the caller's token already stops at.
    constexpr Clock::time_point kNever = Clock::time_point::max();
    const Clock::time_point due = caller_watches_deadline ? kNever : deadline.value_or(kNever);
    // In this order, so that of several reasons already true at admission the
    // caller's comes first, then the budget's, then the deadline's.
    if (caller) caller->link(token_);  // a parent run passes on its own reason
    if (budget) budget->link(token_, StopReason::budget);
    if (due == kNever || token_->is_cancelled()) return;
    if (Clock::now() >= due) {
        token_->cancel(StopReason::deadline);
        return;
    }
    timer_ = Runtime::instance().deadlines().arm(due, token_);
}

RunStopSignal::~RunStopSignal() {
    if (timer_) Runtime::instance().deadlines().disarm(*timer_);
}

}  // namespace tovaline::core
