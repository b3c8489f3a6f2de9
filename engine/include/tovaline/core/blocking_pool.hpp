#pragma once
// Where blocking work goes when an asynchronous caller must not wait for it on
// its own executor: a synchronous model call or a whole graph run (seconds long)
// made on the shared async runtime thread would stall every other run on it.
// run_blocking() runs the work on a pool of threads and resumes the awaiting
// coroutine on its own executor with the result or the exception.

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "tovaline/core/pool_shutdown.hpp"

namespace tovaline::core {

// A pool of threads for work that blocks, started on first use: a thread is
// added whenever work is posted and no thread is idle, up to the pool's bound,
// so a slow call does not hold up the calls behind it while the bound allows,
// and a process that never blocks starts no threads. A thread idle for `idle`
// ends (the threads a burst added go back); with kKeepThreads they stay until stop.
class BlockingPool {
public:
    static constexpr std::chrono::milliseconds kKeepThreads = std::chrono::milliseconds::max();

    explicit BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle = kKeepThreads)
        : max_threads_(max_threads), idle_limit_(idle) {}
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    ~BlockingPool() { stop_join_and_drop(); }

    // Queues `job`; std::runtime_error once the pool has stopped (a job posted
    // then would wait forever).
    template <class Job>
    void post(Job&& job) {
        struct Boxed final : Work {
            explicit Boxed(Job&& j) : job(std::forward<Job>(j)) {}
            void run() override { job(); }
            std::decay_t<Job> job;
        };
        enqueue(std::make_unique<Boxed>(std::forward<Job>(job)));
    }

    using Clock = std::chrono::steady_clock;

    // Work that is running finishes, work not yet started never runs, and every
    // thread is joined, or, when some work is still running at `deadline`, left
    // to itself (see pool_shutdown.hpp): false then. For process exit, before
    // the interpreter that blocking work may call into is gone. The work not
    // started stays queued until the pool itself is destroyed: it may hold what
    // only the interpreter can release.
    bool stop_and_join(Clock::time_point deadline = Clock::now() + kExitGrace) noexcept;

    // stop_and_join(), then the work not yet started is destroyed, so whoever
    // waits for it learns it will never run (a promise it held is broken). Only
    // for pools whose jobs hold nothing that needs the interpreter to release.
    bool stop_join_and_drop(Clock::time_point deadline = Clock::now() + kExitGrace) noexcept;

    // Threads serving now.
    std::size_t threads() const;

private:
    struct Work {
        virtual ~Work() = default;
        virtual void run() = 0;
    };

    void enqueue(std::unique_ptr<Work> work);
    void serve();
    // With `lock` held, on a thread idle for idle_limit_: ends it; returns with `lock` released.
    void retire(std::unique_lock<std::mutex>& lock);

    const std::size_t max_threads_;
    const std::chrono::milliseconds idle_limit_;
    mutable std::mutex mutex_;  // guards what follows
    std::condition_variable wake_;
    std::deque<std::unique_ptr<Work>> queue_;
    std::vector<std::thread> threads_;
    std::thread ended_;  // the last thread that ended on its own, to be joined
    std::size_t idle_ = 0;
    PoolShutdown shutdown_;
};

// Runs `work()` (returning Result, which must be default-constructible) on the
// pool (a BlockingPool or anything else with post(job)); completes on the
// awaiting coroutine's executor, with the pool's error if it refuses the job.
template <class Result, class Pool, class Work>
asio::awaitable<Result> run_blocking(Pool& pool, Work work) {
    auto initiate = [&pool](auto handler, Work work) {
        using Handler = decltype(handler);
        auto executor = asio::get_associated_executor(handler);
        using Guard = decltype(asio::make_work_guard(executor));
        // The job a pool runs, or refuses (a pool that may tell it it will never run).
        struct Job {
            Handler handler;
            Work work;
            Guard guard;

            void operator()() {
                std::exception_ptr error;
                Result result{};
                try {
                    result = work();
                } catch (...) {
                    error = std::current_exception();
                }
                complete(std::move(error), std::move(result));
            }
            void refuse(std::exception_ptr error) { complete(std::move(error), Result{}); }

            // The guard is released only once dispatch() has returned: the awaiting
            // context may finish as soon as the handler has run, and its owner may
            // then destroy it while dispatch() still signals its wake-up event.
            // The error moves along, so that only the awaiting thread holds it.
            void complete(std::exception_ptr error, Result result) {
                asio::dispatch(guard.get_executor(), [handler = std::move(handler), error = std::move(error),
                                                      result = std::move(result)]() mutable {
                    std::move(handler)(std::move(error), std::move(result));
                });
                guard.reset();
            }
        };
        pool.post(Job{std::move(handler), std::move(work), asio::make_work_guard(executor)});
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Result)>(
        initiate, asio::use_awaitable, std::move(work));
}

}  // namespace tovaline::core
