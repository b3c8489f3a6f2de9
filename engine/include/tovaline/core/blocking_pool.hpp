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
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "tovaline/core/pool_shutdown.hpp"

namespace tovaline::core {

// A thread pool started on first use, so a process that never needs it starts no threads.
class BlockingPool {
public:
    explicit BlockingPool(std::size_t threads) : threads_(threads) {}

    // std::runtime_error once the pool has stopped: a job posted then would wait forever.
    asio::thread_pool& get() {
        std::lock_guard lock(mutex_);
        if (shutdown_.stopped()) throw std::runtime_error("the engine's threads have stopped: the interpreter is exiting");
        if (!pool_) pool_ = std::make_unique<asio::thread_pool>(threads_);
        return *pool_;
    }

    template <class Job>
    void post(Job&& job) {
        asio::post(get(), std::forward<Job>(job));
    }

    // Work that is running finishes, work not yet started never runs, and every
    // thread is joined. For process exit, before the interpreter that blocking
    // work may call into is gone. The work not started stays queued until the
    // pool itself is destroyed: it may hold what only the interpreter can release.
    void stop_and_join() {
        shutdown_.stop(mutex_, [this] { return pool_.get(); }, [](asio::thread_pool* pool) { stop_threads(pool); });
    }

    // stop_and_join(), then the work not yet started is destroyed, so whoever
    // waits for it learns it will never run (a promise it held is broken). Only
    // for pools whose jobs hold nothing that needs the interpreter to release.
    // An asio pool can destroy its queue only once its threads are joined.
    void stop_join_and_drop() {
        shutdown_.stop(mutex_, [this] { return std::move(pool_); },
                       [](std::unique_ptr<asio::thread_pool> pool) { stop_threads(pool.get()); });
    }

private:
    static void stop_threads(asio::thread_pool* pool) {
        if (pool == nullptr) return;
        pool->stop();
        pool->join();
    }

    std::size_t threads_;
    std::mutex mutex_;
    PoolShutdown shutdown_;  // under mutex_
    std::unique_ptr<asio::thread_pool> pool_;
};

// Runs `work()` (returning Result, which must be default-constructible) on the
// pool (a BlockingPool or anything else with post(job)); completes on the
// awaiting coroutine's executor.
template <class Result, class Pool, class Work>
asio::awaitable<Result> run_blocking(Pool& pool, Work work) {
    auto initiate = [&pool](auto handler, Work work) {
        auto executor = asio::get_associated_executor(handler);
        auto guard = asio::make_work_guard(executor);
        pool.post([handler = std::move(handler), work = std::move(work),
                                guard = std::move(guard)]() mutable {
            std::exception_ptr error;
            Result result{};
            try {
                result = work();
            } catch (...) {
                error = std::current_exception();
            }
            // The guard is released only once dispatch() has returned: the awaiting
            // context may finish as soon as the handler has run, and its owner may
            // then destroy it while dispatch() still signals its wake-up event.
            // The error moves along, so that only the awaiting thread holds it.
            asio::dispatch(guard.get_executor(), [handler = std::move(handler), error = std::move(error),
                                                  result = std::move(result)]() mutable {
                std::move(handler)(std::move(error), std::move(result));
            });
            guard.reset();
        });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Result)>(
        initiate, asio::use_awaitable, std::move(work));
}

}  // namespace tovaline::core
