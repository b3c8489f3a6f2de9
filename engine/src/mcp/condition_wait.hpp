#pragma once
// A wait on a condition variable that ends at a deadline, when the condition
// holds, or at once when a cancel token (may be null) is cancelled: the token
// wakes the waiter itself, so nothing polls.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "tovaline/core/cancel_token.hpp"

namespace tovaline::mcp {

// Returns with `mutex` held (the lock); the caller looks at the state and at
// the token to learn which of the three ended the wait.
template <class Condition>
std::unique_lock<std::mutex> wait_until_settled(std::mutex& mutex, std::condition_variable& changed,
                                                std::chrono::steady_clock::time_point deadline,
                                                const std::shared_ptr<core::CancelToken>& cancel,
                                                Condition settled) {
    // Registered before the lock is taken: the callback runs at once, on this
    // thread, when the token is already cancelled, and it takes the lock.
    const auto wake = [&mutex, &changed] {
        std::lock_guard lock(mutex);
        changed.notify_all();
    };
    std::optional<std::stop_callback<decltype(wake)>> on_cancel;
    if (cancel) on_cancel.emplace(cancel->stop_token(), wake);
    std::unique_lock lock(mutex);
    changed.wait_until(lock, deadline, [&] { return settled() || (cancel && cancel->is_cancelled()); });
    return lock;
}

}  // namespace tovaline::mcp
