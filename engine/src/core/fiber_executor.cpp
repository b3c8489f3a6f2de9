#include "tovaline/core/fiber_executor.hpp"

#include "tovaline/core/fiber.hpp"

namespace tovaline::core {

void FiberQueue::push(std::unique_ptr<Handler> handler) {
    Fiber* to_wake = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (fiber_ == nullptr) {
            // Destroyed outside the lock, below: it may hold what pushes again.
        } else {
            queued_.push_back(std::move(handler));
            switch (std::exchange(waiting_, Waiting::no)) {
                case Waiting::no: break;
                case Waiting::suspended: to_wake = fiber_; break;
                case Waiting::blocked: pushed_.notify_one(); break;
            }
        }
    }
    if (to_wake != nullptr) to_wake->wake();
}

std::size_t FiberQueue::poll() {
    std::size_t ran = 0;
    std::vector<std::unique_ptr<Handler>> batch;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            batch.swap(queued_);
        }
        if (batch.empty()) return ran;
        for (auto& handler : batch) {
            handler->run();
            handler.reset();
            ++ran;
        }
        batch.clear();
    }
}

std::size_t FiberQueue::wait_and_poll() {
    std::unique_lock lock(mutex_);
    while (queued_.empty()) {
        if (fiber_->pinned()) {
            // Code under a pin (Python's frames) may not switch: the thread waits.
            waiting_ = Waiting::blocked;
            pushed_.wait(lock);
        } else {
            waiting_ = Waiting::suspended;
            lock.unlock();
            fiber_->suspend();
            lock.lock();
        }
    }
    lock.unlock();
    return poll();
}

void FiberQueue::close() noexcept {
    std::vector<std::unique_ptr<Handler>> dropped;
    {
        std::lock_guard lock(mutex_);
        fiber_ = nullptr;
        dropped.swap(queued_);
    }
}

}  // namespace tovaline::core
