/*
 * Runs handlers queued from any thread on the one fiber a FiberQueue serves. push() appends under
 * the mutex and rouses the consumer: a suspended fiber through its waker, or a pinned one blocked
 * on the condition. wait_and_poll() sleeps until something is queued, and poll() then runs batches
 * until the queue is empty. serve() must name the fiber before pushes are accepted, and close()
 * unbinds it and drops what is queued.
 */
#include "tovaline/core/fiber_executor.hpp"

#include "tovaline/core/blocking_region.hpp"
#include "tovaline/core/runtime.hpp"

namespace tovaline::core {

void FiberQueue::push(std::unique_ptr<Handler> handler) {
    FiberWaker to_wake;
    {
        std::lock_guard lock(mutex_);
        if (fiber_.load(std::memory_order_relaxed) == nullptr) {
            // Destroyed outside the lock, below: it may hold what pushes again.
        } else {
            queued_.push_back(std::move(handler));
            // The waker is taken, so at most one push wakes a given suspension.
            to_wake = std::exchange(suspended_, {});
            if (std::exchange(blocked_, false)) pushed_.notify_one();
        }
    }
    // Outside the lock: a waker is safe whatever became of the job meanwhile.
    to_wake.wake();
}

FiberExecutor FiberExecutor::watched_by_runtime(std::shared_ptr<FiberQueue> queue) {
    asio::execution_context& watcher = asio::query(Runtime::instance().io_executor(), asio::execution::context);
    return FiberExecutor(std::move(queue), watcher);
}

bool FiberQueue::draining_here() const noexcept {
    // Compared first: only the fiber itself reads draining_.
    return Fiber::current() == fiber_.load(std::memory_order_relaxed) && draining_;
}

std::size_t FiberQueue::poll() {
    // A nested poll restores the outer flag on every exit, a throwing handler included.
    const bool outer = std::exchange(draining_, true);
    struct Restore {
        bool& draining;
        bool outer;
        ~Restore() { draining = outer; }
    } restore{draining_, outer};
    std::size_t ran = 0;
    std::vector<std::unique_ptr<Handler>> batch;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            // Handlers run without the lock, so they may push again; those handlers land in the
            // next batch.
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
        Fiber* fiber = fiber_.load(std::memory_order_relaxed);
        if (fiber->pinned()) {
            // Code under a pin (Python's frames) may not switch: the thread waits.
            blocking_wait(lock, [&] {
                blocked_ = true;
                pushed_.wait(lock);
            });
        } else {
            // Stored before unlocking, so a push that comes before suspend() wakes the fiber while
            // it still runs. Its switch-out then makes it ready at once.
            suspended_ = fiber->waker();
            lock.unlock();
            fiber->suspend();
            lock.lock();
        }
    }
    lock.unlock();
    return poll();
}

void FiberQueue::serve(Fiber& fiber) noexcept {
    std::lock_guard lock(mutex_);
    fiber_.store(&fiber, std::memory_order_relaxed);
    suspended_ = {};
    blocked_ = false;
}

void FiberQueue::close() noexcept {
    std::vector<std::unique_ptr<Handler>> dropped;
    {
        std::lock_guard lock(mutex_);
        fiber_.store(nullptr, std::memory_order_relaxed);
        suspended_ = {};
        dropped.swap(queued_);
    }
}

}  // namespace tovaline::core
