#pragma once
// Where a response to one request arrives for the thread that waits for it.
// The reader fills it (or fails it when the server goes away); the waiter wakes
// on the reply, on its deadline or on its cancel token, never by polling.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tovaline/core/cancel_token.hpp"
#include "tovaline/core/json.hpp"
#include "condition_wait.hpp"

namespace tovaline::mcp {

class ReplySlot {
public:
    enum class End { replied, failed, timed_out, cancelled };

    void fulfil(json reply);
    void fail(std::string reason);

    // Waits for fulfil() or fail(), the deadline or the token (may be null).
    End wait(std::chrono::steady_clock::time_point deadline, const std::shared_ptr<core::CancelToken>& cancel);

    // After End::replied / End::failed.
    json take_reply() { return std::move(*reply_); }
    const std::string& failure() const noexcept { return *failed_; }

private:
    std::mutex mutex_;
    ChangeSignal ready_;
    std::optional<json> reply_;
    std::optional<std::string> failed_;
};

}  // namespace tovaline::mcp
