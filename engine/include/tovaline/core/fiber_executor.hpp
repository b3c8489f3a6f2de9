#pragma once
// Where the coroutines of a run on a fiber run: a queue of handlers that only
// that fiber drains. Completions from any thread (a transfer the I/O thread
// finished, a timer, a blocking call's result, a helper thread's task) are
// queued and wake the fiber if it waits for one; the fiber runs them on its
// own stack, so a handler may start a nested run that itself waits.
//
// The executor's execution context is the I/O thread's: timers and sockets a
// coroutine makes on it are watched there, and only their completions come
// back through the queue. Like an I/O context's executor, it runs a handler
// inside execute() only when allowed to block (asio::dispatch) and called by
// the fiber itself while it drains the queue; otherwise the handler is queued.

#include <asio/execution.hpp>
#include <asio/execution_context.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "tovaline/core/fiber.hpp"

namespace tovaline::core {

class FiberQueue {
public:
    // A queued handler, type-erased.
    struct Handler {
        virtual ~Handler() = default;
        virtual void run() = 0;
    };

    explicit FiberQueue(Fiber& fiber) noexcept : fiber_(&fiber) {}
    FiberQueue(const FiberQueue&) = delete;
    FiberQueue& operator=(const FiberQueue&) = delete;

    // From any thread. Once closed, the handler is destroyed unrun.
    void push(std::unique_ptr<Handler> handler);

    // Whether the caller is the queue's fiber, running handlers of the queue.
    bool draining_here() const noexcept;

    // On the fiber: runs what is queued, and what that queues, until nothing
    // is; the number of handlers run.
    std::size_t poll();

    // On the fiber: waits until something is queued, then polls. The fiber
    // suspends, or blocks its thread while it is pinned.
    std::size_t wait_and_poll();

    // The fiber is done with the queue: what is queued, and queued later, is
    // destroyed unrun.
    void close() noexcept;

    // The queue, left empty by a fiber that has finished, serves `fiber` from now
    // on (while `fiber` runs: it is the one that takes the queue over).
    void serve(Fiber& fiber) noexcept;

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<Handler>> queued_;  // under mutex_
    std::atomic<Fiber*> fiber_;                      // changed under mutex_; null once closed
    bool draining_ = false;                          // touched only by the fiber: inside poll()
    FiberWaker suspended_;                           // under mutex_: the fiber's job, while it is suspended in wait_and_poll
    bool blocked_ = false;                           // under mutex_: the fiber's thread waits on pushed_ (it is pinned)
    std::condition_variable pushed_;
};

class FiberExecutor {
public:
    FiberExecutor(std::shared_ptr<FiberQueue> queue, asio::execution_context& io) noexcept
        : queue_(std::move(queue)), io_(&io) {}

    // For a queue whose timers and sockets the runtime's I/O thread watches
    // (starting it if need be): what a run on a fiber uses.
    static FiberExecutor watched_by_runtime(std::shared_ptr<FiberQueue> queue);

    template <class Function>
    void execute(Function&& function) const {
        using Stored = std::decay_t<Function>;
        if (!never_blocks_ && queue_->draining_here()) {
            Stored local(std::forward<Function>(function));
            std::move(local)();
            return;
        }
        struct Queued final : FiberQueue::Handler {
            explicit Queued(Function&& f) : function(std::forward<Function>(f)) {}
            void run() override { std::move(function)(); }
            Stored function;
        };
        queue_->push(std::make_unique<Queued>(std::forward<Function>(function)));
    }

    asio::execution_context& query(asio::execution::context_t) const noexcept { return *io_; }

    asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
        return never_blocks_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                             : asio::execution::blocking_t(asio::execution::blocking.possibly);
    }

    FiberExecutor require(asio::execution::blocking_t::never_t) const noexcept { return with_never_blocks(true); }
    FiberExecutor require(asio::execution::blocking_t::possibly_t) const noexcept { return with_never_blocks(false); }

    friend bool operator==(const FiberExecutor& a, const FiberExecutor& b) noexcept { return a.queue_ == b.queue_; }
    friend bool operator!=(const FiberExecutor& a, const FiberExecutor& b) noexcept { return a.queue_ != b.queue_; }

private:
    FiberExecutor with_never_blocks(bool never) const noexcept {
        FiberExecutor copy = *this;
        copy.never_blocks_ = never;
        return copy;
    }

    std::shared_ptr<FiberQueue> queue_;
    asio::execution_context* io_;
    bool never_blocks_ = false;
};

}  // namespace tovaline::core
