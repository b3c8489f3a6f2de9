#pragma once
// A wait on a condition variable that ends at a deadline, when the condition
// holds, or at once when a cancel token (may be null) is cancelled: the token
// wakes the waiter itself, so nothing polls.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "tovaline/core/cancel_token.hpp"

namespace tovaline::mcp {

// What a waiter of wait_until_settled() sleeps on.
using ChangeSignal = std::condition_variable_any;

// Returns with `mutex` held (the lock); the caller looks at the state and at
// the token to learn which of the three ended the wait. The token's wake-up
// never takes `mutex`: the thread that cancels (the deadline timer's, say) is
// never left waiting for a waiter that holds it while it lets go of the token.
template <class Mutex, class Condition>
std::unique_lock<Mutex> wait_until_settled(Mutex& mutex, ChangeSignal& changed,
                                           std::chrono::steady_clock::time_point deadline,
                                           const std::shared_ptr<core::CancelToken>& cancel, Condition settled) {
    std::unique_lock lock(mutex);
    if (cancel) {
        changed.wait_until(lock, cancel->stop_token(), deadline, settled);
    } else {
        changed.wait_until(lock, deadline, settled);
    }
    return lock;
}

}  // namespace tovaline::mcp
