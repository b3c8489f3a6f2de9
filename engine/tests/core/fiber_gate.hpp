#pragma once
// A flag a job on a fiber waits for by suspending (a thread, by blocking).

#include <mutex>

#include "tovaline/core/fiber_condition.hpp"

namespace tovaline::core::testing {

struct FiberGate {
    std::mutex mutex;
    FiberCondition condition;
    bool open = false;

    void wait() {
        std::unique_lock lock(mutex);
        condition.wait(lock, [&] { return open; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        condition.notify_all();
    }
};

}  // namespace tovaline::core::testing
