#pragma once
// A condition variable that a run on a fiber waits on by suspending its fiber,
// so the thread goes on with other runs; a thread, or a pinned fiber, waits on
// it by blocking. Used where a run waits for work other threads do for it
// (the tasks of a step that helper threads took).

#include <condition_variable>
#include <mutex>
#include <vector>

#include "tovaline/core/fiber.hpp"

namespace tovaline::core {

class FiberCondition {
public:
    // With `lock` held on the mutex that guards the condition.
    template <class Predicate>
    void wait(std::unique_lock<std::mutex>& lock, Predicate ready) {
        while (!ready()) wait_once(lock);
    }

    // With the same mutex held: wakes every waiter, thread or fiber.
    void notify_all() noexcept;

private:
    void wait_once(std::unique_lock<std::mutex>& lock);

    std::condition_variable threads_;
    std::vector<FiberWaker> fibers_;  // the jobs suspended in a wait, under the waiters' mutex
};

}  // namespace tovaline::core
