#pragma once
// Where a response to one request arrives for the coroutine that awaits it.
// The reader fills it (or fails it when the server goes away); the waiter is
// a suspended coroutine that resumes on the reply, on its deadline or on its
// cancel token, never by polling, and holds no thread meanwhile.

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tovaline/core/cancel_token.hpp"
#include "tovaline/core/json.hpp"

namespace tovaline::mcp {

class ReplySlot {
public:
    enum class End { replied, failed, timed_out, cancelled };

    // Any thread; the first of the two wins.
    void fulfil(json reply);
    void fail(std::string reason);

    // Suspends until fulfil() or fail(), the deadline or the token (may be
    // null). The caller keeps the slot alive until it resumes.
    asio::awaitable<End> wait(std::chrono::steady_clock::time_point deadline,
                              std::shared_ptr<core::CancelToken> cancel);

    // After End::replied / End::failed.
    json take_reply() { return std::move(*reply_); }
    const std::string& failure() const noexcept { return *failed_; }

private:
    std::mutex mutex_;  // guards reply_ and failed_
    std::optional<json> reply_;
    std::optional<std::string> failed_;
    // Cancelled once a reply or a failure is in: it wakes the waiter the way
    // its own cancel token would.
    const std::shared_ptr<core::CancelToken> settled_ = std::make_shared<core::CancelToken>();
};

}  // namespace tovaline::mcp
