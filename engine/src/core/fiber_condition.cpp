#include "tovaline/core/fiber_condition.hpp"

#include <algorithm>

#include "tovaline/core/blocking_region.hpp"
#include "tovaline/core/wait_probe.hpp"

namespace tovaline::core {

void FiberCondition::notify_all() noexcept {
    threads_.notify_all();
    for (const FiberWaker& waker : fibers_) waker.wake();
    fibers_.clear();
}

void FiberCondition::wait_once(std::unique_lock<std::mutex>& lock) {
    Fiber* fiber = switchable_fiber();
    if (fiber == nullptr) {
        // A thread, or a fiber that may not switch, blocks.
        blocking_wait(lock, [&] {
            const WaitProbe* probe = WaitProbe::current();
            if (probe == nullptr) {
                threads_.wait(lock);
            } else if (threads_.wait_for(lock, kWaitProbeInterval) == std::cv_status::timeout) {
                lock.unlock();
                probe->run();
                lock.lock();
            }
        });
        return;
    }
    const FiberWaker waker = fiber->waker();
    fibers_.push_back(waker);
    lock.unlock();
    fiber->suspend();
    lock.lock();
    // Woken for another reason: no longer listed, or listed once at most.
    std::erase(fibers_, waker);
}

}  // namespace tovaline::core
