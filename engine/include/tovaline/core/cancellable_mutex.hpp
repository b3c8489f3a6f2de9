#pragma once
// The lock of a shared connection that runs take in turn for a whole operation.
// The holder may keep it a long time (waiting for a database lock another
// process holds), so a run that waits for it must still hear its stop: its wait
// ends as soon as the run's token (RunCancellationScope::current()) is
// cancelled, with the owner's error. A run on a fiber waits by suspending its
// fiber, so its thread goes on with other runs. Behaves in a forked child as
// ForkSafeMutex does with the same policy.

#include <mutex>
#include <stdexcept>
#include <string>

#include "tovaline/core/fiber_condition.hpp"
#include "tovaline/core/fork_safe_mutex.hpp"

namespace tovaline::core {

class CancellableMutex {
public:
    // `owner` names the object in a forked child's refusal (a string literal:
    // it is kept); `stopped` is the text of the error a wait the run's stop
    // ends throws (std::runtime_error).
    CancellableMutex(const char* owner, InForkedChild policy, std::string stopped)
        : held_(owner, policy), stopped_(std::move(stopped)) {}
    CancellableMutex(const CancellableMutex&) = delete;
    CancellableMutex& operator=(const CancellableMutex&) = delete;

    // Takes the lock, waiting for it while another holds it; std::runtime_error
    // (`stopped`) when the calling run's stop is heard first. A run already
    // stopped still takes a lock that is free: its last saves need it.
    void lock();
    bool try_lock() { return held_.try_lock(); }
    void unlock();

    // As ForkSafeMutex::inherited().
    bool inherited() const noexcept { return held_.inherited(); }

private:
    ForkSafeMutex<std::mutex> held_;
    std::mutex waiters_mutex_;  // pairs with released_; held only for a moment
    FiberCondition released_;   // notified under waiters_mutex_ after every unlock and stop
    std::string stopped_;
};

}  // namespace tovaline::core
