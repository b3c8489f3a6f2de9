#pragma once
// The one owner of the process-wide executors the engine uses: the threads that
// help runs with the tasks of a step, the pool of blocking provider and tool
// calls, the pool of offloaded tools, the pool of awaitable runs, the timer of
// run deadlines and the two I/O threads. Each starts on first use, so a process that never needs one
// starts no threads; stop() stops and joins them all once, in an order where
// nothing still running needs an executor that is already gone.
//
// The child of a fork() has none of its parent's threads: it leaves the
// executors it inherited alone (joining or destroying them would wait for
// threads that do not exist there) and starts its own on first use.

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "tovaline/core/blocking_pool.hpp"
#include "tovaline/core/deadline_timers.hpp"
#include "tovaline/core/helper_threads.hpp"
#include "tovaline/core/paced_pool.hpp"

namespace boost::asio {
class io_context;
}

namespace tovaline::core {

// Most threads of the pool of blocking calls unless TOVALINE_BLOCKING_THREADS
// says otherwise. The pool grows only while every thread it has is busy: the
// engine's own network calls never come here (they wait on the I/O thread),
// only synchronous providers and tools awaited by coroutines (Python code,
// MCP over stdio), each of which holds its thread for as long as it runs.
inline constexpr std::size_t kBlockingCallThreads = 256;

// The bound of the pool of blocking calls from TOVALINE_BLOCKING_THREADS (null:
// unset): its leading decimal integer when that lies in 1..4096, else kBlockingCallThreads.
std::size_t blocking_call_thread_count(const char* setting);

// Threads of the awaitable runs that are not blocked, at most. A run holds a
// thread only while it computes or blocks (a Python node that sleeps or calls a
// blocking client, or waits for another run); waiting for the engine's own I/O
// it is a suspended fiber, so the number of runs in flight is not bounded by
// this. A thread blocked in code that has said it blocks does not count (see
// PacedPool).
inline constexpr std::size_t kAwaitableRunThreads = 32;

// Most threads of the awaitable runs, blocked or not (past it only for a
// started run that is ready while every thread blocks).
inline constexpr std::size_t kAwaitableRunThreadsMax = 1024;

// A thread of the awaitable runs, or of the pool of blocking calls, that stays
// idle this long ends: the threads a burst added go back.
inline constexpr std::chrono::seconds kRunThreadIdle{10};

// How long a new awaitable run waits for a thread when all
// kAwaitableRunThreadsMax are blocked before it fails, unstarted.
inline constexpr std::chrono::seconds kRunAdmissionWait{5};

// How long the running awaitable runs may go without a new one starting before
// another thread starts one beside them (see PacedPool): runs of Python nodes,
// which hold the interpreter lock, run back to back on one thread.
inline constexpr std::chrono::microseconds kAwaitableRunStall{50};

// Thread count of the tool pool from TOVALINE_TOOL_THREADS (null: unset): its
// leading decimal integer when that lies in 1..1024, else 32.
std::size_t tool_thread_count(const char* setting);

class Runtime {
public:
    // The process's runtime (thread-safe). It is stopped at static destruction
    // at the latest; a host that may still run work then calls stop() earlier.
    static Runtime& instance();

    // Threads that run the tasks of a step beside the run's own thread, for
    // engines given more than one worker.
    HelperThreads& helpers();

    // Synchronous provider and tool calls made by asynchronous callers.
    BlockingPool& blocking_calls();

    // Whole graph runs awaited by an asynchronous caller.
    PacedPool& awaitable_runs();

    // Tools marked for offloading, bounded by tool_thread_count() when first
    // used; a thread starts whenever a tool finds none idle, up to the bound.
    // std::runtime_error once the runtime has stopped.
    BlockingPool& tools();

    // The one thread every JavaScript job runs on: a JavaScript engine context
    // belongs to the thread that made it, so all of them share this thread and
    // its one context. std::runtime_error once the runtime has stopped.
    BlockingPool& javascript_thread();

    // The timer that cancels runs at their deadlines (its thread starts with
    // the first deadline armed).
    DeadlineTimers& deadlines();

    // The size the tool pool was created with; empty while it does not exist.
    std::optional<std::size_t> tool_threads() const;

    // One I/O context run by one thread, for network peers and timers. A
    // handler that lets an exception escape is reported on stderr and the
    // thread goes on serving the others.
    asio::any_io_executor io_executor();

    // The same for connections built on Boost.Asio (the WebSocket client): the
    // two flavours of asio cannot share one event loop, so these get a thread
    // of their own, started by the first such connection. std::runtime_error
    // once the runtime has stopped.
    boost::asio::io_context& boost_io_context();

    // True once stop() has begun: work handed to an executor now would never run.
    bool stopped() const;

    // Stops and joins every executor: awaitable runs first (the runs still going
    // use the others), then the helper threads, the deadline timer, the JavaScript thread (whose
    // watchdog timers run on the I/O thread), the I/O threads, the tool pool and
    // the blocking calls.
    // Work that is running finishes, until `deadline` (the exit's, see
    // kExitGrace): a thread still busy then is left to itself, never waited
    // for. Work not yet started is dropped. Later calls do nothing. Call it
    // without any lock a running task may need.
    void stop(std::chrono::steady_clock::time_point deadline) noexcept;
    // stop() with kExitGrace from now.
    void stop() noexcept;

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

private:
    template <class Context>
    class IoThread;
    struct Executors;

    Runtime();

    // In the child of a fork(), while it has one thread.
    void forget_inherited_executors() noexcept;

    // Replaced only in the child of a fork(), before any other thread exists there.
    std::unique_ptr<Executors> executors_;
    mutable std::mutex mutex_;  // guards the tool pool and the I/O threads of executors_, stopped_ and threads_left_
    bool stopped_ = false;
    bool threads_left_ = false;  // stop() left a thread busy past its deadline
};

}  // namespace tovaline::core
