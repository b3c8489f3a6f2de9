#pragma once
// Runs a coroutine to its end from synchronous code and hands back its result:
// a hook fired from a node, a provider turn a Python caller waits for. On a
// plain thread the coroutine runs on an I/O context of its own, which this
// thread runs until the coroutine has ended. In a run on a fiber it runs on a
// queue of that fiber's (fiber_executor.hpp): waiting, the fiber suspends and
// its thread goes on with other runs.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace tovaline::core {

namespace detail {
// Calls `spawn` with the executor to start the coroutine on, then runs what it
// waits for until `done` is true.
void drive_here(const std::function<void(asio::any_io_executor)>& spawn, const bool& done);
}  // namespace detail

template <class Result>
Result run_here(asio::awaitable<Result> work) {
    std::optional<Result> result;
    std::exception_ptr failure;
    bool done = false;
    detail::drive_here(
        [&](asio::any_io_executor executor) {
            asio::co_spawn(executor, std::move(work), [&](std::exception_ptr error, Result value) {
                failure = error;
                if (!error) result.emplace(std::move(value));
                done = true;
            });
        },
        done);
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

inline void run_here(asio::awaitable<void> work) {
    std::exception_ptr failure;
    bool done = false;
    detail::drive_here(
        [&](asio::any_io_executor executor) {
            asio::co_spawn(executor, std::move(work), [&](std::exception_ptr error) {
                failure = error;
                done = true;
            });
        },
        done);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace tovaline::core
