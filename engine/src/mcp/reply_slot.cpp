#include "reply_slot.hpp"

#include <stop_token>
#include <utility>

namespace tovaline::mcp {

void ReplySlot::fulfil(json reply) {
    {
        std::lock_guard lock(mutex_);
        if (reply_ || failed_) return;
        reply_ = std::move(reply);
    }
    ready_.notify_all();
}

void ReplySlot::fail(std::string reason) {
    {
        std::lock_guard lock(mutex_);
        if (reply_ || failed_) return;
        failed_ = std::move(reason);
    }
    ready_.notify_all();
}

ReplySlot::End ReplySlot::wait(std::chrono::steady_clock::time_point deadline,
                               const std::shared_ptr<core::CancelToken>& cancel) {
    // Registered before the lock is taken: the callback runs at once, on this
    // thread, when the token is already cancelled, and it takes the lock.
    const auto wake = [this] {
        std::lock_guard lock(mutex_);
        ready_.notify_all();
    };
    std::optional<std::stop_callback<decltype(wake)>> on_cancel;
    if (cancel) on_cancel.emplace(cancel->stop_token(), wake);

    std::unique_lock lock(mutex_);
    const auto settled = [&] { return reply_ || failed_ || (cancel && cancel->is_cancelled()); };
    ready_.wait_until(lock, deadline, settled);
    if (reply_) return End::replied;
    if (failed_) return End::failed;
    if (cancel && cancel->is_cancelled()) return End::cancelled;
    return End::timed_out;
}

}  // namespace tovaline::mcp
