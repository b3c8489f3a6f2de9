/*
 * Settles a ReplySlot at most once, by a reply or a failure, and tells the awaiting coroutine
 * which of four ends it reached. fulfil and fail record the outcome under the mutex, then cancel
 * settled_, which wait watches as one of its wake-up tokens next to the caller's own.
 */
#include "reply_slot.hpp"

#include <utility>
#include <vector>

#include "tovaline/core/cancellable_wait.hpp"

namespace tovaline::mcp {

void ReplySlot::fulfil(json reply) {
    {
        std::lock_guard lock(mutex_);
        if (reply_ || failed_) return;
        reply_ = std::move(reply);
    }
    settled_->cancel();
}

void ReplySlot::fail(std::string reason) {
    {
        std::lock_guard lock(mutex_);
        if (reply_ || failed_) return;
        failed_ = std::move(reason);
    }
    settled_->cancel();
}

asio::awaitable<ReplySlot::End> ReplySlot::wait(std::chrono::steady_clock::time_point deadline,
                                                std::shared_ptr<core::CancelToken> cancel) {
    if (!settled_->is_cancelled()) {
        // Named, not built in the co_await expression: g++ 12 cannot build an
        // initializer list there.
        std::vector<std::shared_ptr<core::CancelToken>> wakers{settled_, cancel};
        co_await core::wait_until(deadline, std::move(wakers));
    }
    std::lock_guard lock(mutex_);
    // Checked in this order: a reply or failure that is in wins, even when the deadline or the
    // caller's cancellation came at the same moment.
    if (reply_) co_return End::replied;
    if (failed_) co_return End::failed;
    if (cancel && cancel->is_cancelled()) co_return End::cancelled;
    co_return End::timed_out;
}

}  // namespace tovaline::mcp
