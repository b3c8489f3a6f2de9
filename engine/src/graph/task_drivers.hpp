#pragma once
// Where a thread runs the coroutines of its tasks: one I/O context per level of
// nesting (a subgraph's run inside a task needs its own), kept for the thread's
// life, and on each a few parked coroutines ("drivers") that run one task
// after another. A run on a fiber has levels of its own, whose coroutines run
// on a queue of the fiber's (core/fiber_executor.hpp): waiting for its tasks,
// the run suspends its fiber instead of blocking the thread.
//
// Spawning a coroutine per task (co_spawn) costs several times a small node's
// own work: a new coroutine thread, three hand-offs through the context's
// queue, each under its lock. A driver is spawned once; handing it a task
// resumes it in place, so a task that never waits costs one call, and one that
// waits keeps its driver until it ends while the next task takes another
// (spawned when none is idle). Handed tasks start on the caller's thread at
// once, outside the context's run loop; what they wait for resumes them inside it.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <vector>

namespace tovaline::graph {

// Called on the context's thread once a handed task has ended, with what it
// threw (null when it returned).
using TaskEnded = void (*)(void* owner, std::size_t task, std::exception_ptr error);

class TaskDrivers {
public:
    // One level of the calling thread, held for one step's turn on it.
    class Lease {
    public:
        Lease();
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        // Starts `work` now, on this thread; `ended(owner, task, error)` follows once it has ended.
        void start(asio::awaitable<void> work, TaskEnded ended, void* owner, std::size_t task);
        // Tasks handed out on this level that have not ended yet.
        std::size_t running() const noexcept;
        // Runs what the waiting tasks wait for until every handed task has ended.
        void finish();
        // Runs what is ready now without waiting.
        void poll();

        struct Level;
        class Levels;

    private:
        Levels& levels_;  // of this fiber or thread, which a run never leaves
        Level& level_;
    };
};

}  // namespace tovaline::graph
