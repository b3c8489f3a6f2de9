#include "tovaline/core/fiber_condition.hpp"

#include <algorithm>

#include "tovaline/core/fiber.hpp"
#include "tovaline/core/wait_probe.hpp"

namespace tovaline::core {

void FiberCondition::notify_all() noexcept {
    threads_.notify_all();
    // Under the waiters' mutex: a fiber cannot have gone past its wait, so it is alive.
    for (Fiber* fiber : fibers_) fiber->wake();
    fibers_.clear();
}

void FiberCondition::wait_once(std::unique_lock<std::mutex>& lock) {
    Fiber* fiber = switchable_fiber();
    if (fiber == nullptr) {
        const WaitProbe* probe = WaitProbe::current();
        if (probe == nullptr) {
            threads_.wait(lock);
        } else if (threads_.wait_for(lock, kWaitProbeInterval) == std::cv_status::timeout) {
            lock.unlock();
            probe->run();
            lock.lock();
        }
        return;
    }
    fibers_.push_back(fiber);
    lock.unlock();
    fiber->suspend();
    lock.lock();
    // Woken for another reason: no longer listed, or listed once at most.
    std::erase(fibers_, fiber);
}

}  // namespace tovaline::core
