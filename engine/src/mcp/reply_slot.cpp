#include "reply_slot.hpp"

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
    const auto lock = wait_until_settled(mutex_, ready_, deadline, cancel, [this] { return reply_ || failed_; });
    if (reply_) return End::replied;
    if (failed_) return End::failed;
    if (cancel && cancel->is_cancelled()) return End::cancelled;
    return End::timed_out;
}

}  // namespace tovaline::mcp
