#include "tovaline/core/cancellable_wait.hpp"

#include <asio/async_result.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <list>
#include <mutex>
#include <stop_token>
#include <system_error>

namespace tovaline::core {

namespace {

using Clock = std::chrono::steady_clock;

// The timer is touched by the waiting coroutine and by the tokens' callbacks,
// which run on whichever thread cancels: the mutex serialises every touch.
struct WaitState {
    explicit WaitState(asio::any_io_executor executor) : timer(std::move(executor)) {}
    std::mutex mutex;
    asio::steady_timer timer;
};

// Moving the expiry into the past ends a wait in flight, and makes one that
// has not started yet end as soon as it starts.
struct Wake {
    WaitState* state;
    void operator()() const noexcept {
        std::lock_guard lock(state->mutex);
        state->timer.expires_at(Clock::time_point::min());
    }
};

bool any_cancelled(const std::vector<std::shared_ptr<CancelToken>>& tokens) {
    for (const auto& token : tokens)
        if (token && token->is_cancelled()) return true;
    return false;
}

}  // namespace

asio::awaitable<bool> wait_until(Clock::time_point until, std::vector<std::shared_ptr<CancelToken>> tokens) {
    WaitState state(co_await asio::this_coro::executor);
    state.timer.expires_at(until);
    // Declared after the state, so destroyed first: a callback still running
    // on another thread is waited for before the timer goes.
    std::list<std::stop_callback<Wake>> wakers;
    for (const auto& token : tokens)
        if (token) wakers.emplace_back(token->stop_token(), Wake{&state});

    asio::error_code error;
    auto completion = asio::redirect_error(asio::use_awaitable, error);
    co_await asio::async_initiate<decltype(completion), void(asio::error_code)>(
        [&state](auto handler) {
            std::lock_guard lock(state.mutex);
            state.timer.async_wait(std::move(handler));
        },
        completion);
    const bool cancelled = any_cancelled(tokens);
    // Woken by a token, the wait ends aborted too; any other abort is the operation's own.
    if (error && !cancelled) throw std::system_error(error);
    co_return cancelled;
}

}  // namespace tovaline::core
