#pragma once
// Where blocking work goes when an asynchronous caller must not wait for it on
// its own executor: a synchronous model call (seconds long) made on the shared
// async runtime thread would stall every run on it. run_blocking() runs the work
// on a process-wide pool of threads and resumes the awaiting coroutine on its own
// executor with the result or the exception.
//
// Header-only, so the graph engine can use the provider and tool interfaces
// without linking the model library.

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
#include <utility>

namespace tovaline::llm {

// Enough threads that parallel branches of a graph do not queue behind each
// other's model calls; idle threads cost only their stacks.
inline constexpr std::size_t kBlockingCallThreads = 32;

namespace detail {
struct BlockingCallPool {
    std::mutex mutex;
    std::unique_ptr<asio::thread_pool> pool;  // created on first use
};
inline BlockingCallPool& blocking_calls() {
    static BlockingCallPool state;
    return state;
}
}  // namespace detail

inline asio::thread_pool& blocking_call_pool() {
    auto& state = detail::blocking_calls();
    std::lock_guard lock(state.mutex);
    if (!state.pool) state.pool = std::make_unique<asio::thread_pool>(kBlockingCallThreads);
    return *state.pool;
}

// Stops the pool, if it was ever started, and joins its threads: a call that is
// running finishes, work not yet started is dropped. For process exit, before the
// interpreter that blocking work may call into is gone.
inline void stop_blocking_calls() {
    auto& state = detail::blocking_calls();
    asio::thread_pool* pool = nullptr;
    {
        std::lock_guard lock(state.mutex);
        pool = state.pool.get();
    }
    if (pool == nullptr) return;
    pool->stop();
    pool->join();
}

// Runs `work()` (returning Result, which must be default-constructible) on the
// pool; completes on the awaiting coroutine's executor.
template <class Result, class Work>
asio::awaitable<Result> run_blocking(Work work) {
    auto initiate = [](auto handler, Work work) {
        auto executor = asio::get_associated_executor(handler);
        auto guard = asio::make_work_guard(executor);
        asio::post(blocking_call_pool(), [handler = std::move(handler), work = std::move(work),
                                          guard = std::move(guard)]() mutable {
            std::exception_ptr error;
            Result result{};
            try {
                result = work();
            } catch (...) {
                error = std::current_exception();
            }
            auto executor = guard.get_executor();
            asio::dispatch(executor, [handler = std::move(handler), error, result = std::move(result),
                                      guard = std::move(guard)]() mutable {
                std::move(handler)(error, std::move(result));
            });
        });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Result)>(
        initiate, asio::use_awaitable, std::move(work));
}

}  // namespace tovaline::llm
