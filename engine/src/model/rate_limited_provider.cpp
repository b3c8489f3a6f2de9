/*
 * Wraps a Provider so that a call refused with RateLimitError is retried after a wait, within a
 * per-call RetryBudget. The synchronous paths sleep or wait on the cancel token, and the async
 * paths await core::wait_until. In the streaming variants, a shared flag records whether any chunk
 * reached the caller; a later refusal then becomes a plain runtime_error, which the retry loops
 * let through.
 */
#include "tovaline/model/rate_limited_provider.hpp"

#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tovaline/core/cancel_token.hpp"
#include "tovaline/core/cancellable_wait.hpp"

namespace tovaline::model {
namespace {

// The retry allowance of one call: answers how long to wait before the next
// retry, or that there is none.
class RetryBudget {
public:
    explicit RetryBudget(const RateLimitedProvider::Config& config) : config_(config) {}

    // With max_retries 3, default 10, max_wait 30 and max_total 45, two refusals asking 60 s get
    // 30 s, then min(30, 45-30) = 15 s; a third is refused because no time is left. A negative
    // retry_after uses the default, and max_total 0 means there is no total cap.
    std::optional<std::int32_t> next_wait(const RateLimitError& refused) {
        if (retries_ >= config_.max_retries) return std::nullopt;
        std::int64_t wait = refused.retry_after_seconds >= 0 ? refused.retry_after_seconds : config_.default_wait_seconds;
        wait = std::min<std::int64_t>(wait, config_.max_wait_seconds);
        if (config_.max_total_wait_seconds > 0) {
            const std::int64_t left = config_.max_total_wait_seconds - waited_;
            if (left <= 0) return std::nullopt;
            wait = std::min(wait, left);
        }
        // Retries are counted only when a wait is granted.
        ++retries_;
        waited_ += wait;
        return static_cast<std::int32_t>(wait);
    }

private:
    // Held by reference: the budget must not outlive the Config it was built from.
    const RateLimitedProvider::Config& config_;
    std::int32_t retries_ = 0;
    std::int64_t waited_ = 0;
};

bool cancelled(const CompletionParams& params) {
    // A missing token means the call can never be cancelled.
    return params.cancel_token != nullptr && params.cancel_token->is_cancelled();
}

[[noreturn]] void throw_cancelled() {
    // Cancellation is raised as operation_aborted, the error an aborted asio operation also gives.
    throw std::system_error(asio::error::operation_aborted, "rate-limit wait cancelled");
}

void require(bool condition, const char* message) {
    if (!condition) throw std::invalid_argument(message);
}

// Forwards chunks and remembers that one was delivered (from any thread).
ChunkCallback tracking(const ChunkCallback& on_chunk, const std::shared_ptr<std::atomic<bool>>& delivered) {
    // An empty callback stays empty, so `delivered` never becomes true. The flag is set before
    // forwarding, so a chunk whose callback throws still counts.
    if (!on_chunk) return {};
    return [on_chunk, delivered](const std::string& chunk) {
        delivered->store(true);
        on_chunk(chunk);
    };
}

// A rate-limit refusal that came after part of the reply was streamed: retrying
// would deliver that part twice, so it ends the call as a plain failure.
[[noreturn]] void rethrow_unless_retryable(const RateLimitError& refused, const std::atomic<bool>& delivered) {
    // Must run inside a catch handler: the bare throw rethrows the RateLimitError for the retry
    // loop, while a runtime_error passes through that loop.
    if (delivered.load()) throw std::runtime_error(refused.what());
    throw;
}

}  // namespace

std::unique_ptr<RateLimitedProvider> RateLimitedProvider::create(std::shared_ptr<Provider> inner, Config config) {
    // Zero values are accepted; max_retries 0 makes every refusal final.
    require(inner != nullptr, "RateLimitedProvider needs a provider to wrap, got none");
    require(config.max_retries >= 0, "RateLimitedProvider: max_retries must not be negative");
    require(config.default_wait_seconds >= 0, "RateLimitedProvider: default_wait_seconds must not be negative");
    require(config.max_wait_seconds >= 0, "RateLimitedProvider: max_wait_seconds must not be negative");
    require(config.max_total_wait_seconds >= 0, "RateLimitedProvider: max_total_wait_seconds must not be negative");
    return std::unique_ptr<RateLimitedProvider>(new RateLimitedProvider(std::move(inner), config));
}

RateLimitedProvider::RateLimitedProvider(std::shared_ptr<Provider> inner, Config config)
    : inner_(std::move(inner)), config_(config) {}

std::string RateLimitedProvider::get_name() const { return inner_->get_name(); }

ChatCompletion RateLimitedProvider::complete(const CompletionParams& params) {
    return with_retries(params, [this](const CompletionParams& request) { return inner_->complete(request); });
}

asio::awaitable<ChatCompletion> RateLimitedProvider::complete_async(const CompletionParams& params) {
    // Captures the shared inner pointer by value rather than `this`, so the provider stays alive
    // across the coroutine's suspensions.
    return with_retries_async(params, [inner = inner_](const CompletionParams& request) {
        return inner->complete_async(request);
    });
}

ChatCompletion RateLimitedProvider::complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk) {
    // One flag serves every attempt: once any attempt has streamed, every later refusal ends the
    // call.
    auto delivered = std::make_shared<std::atomic<bool>>(false);
    const ChunkCallback sink = tracking(on_chunk, delivered);
    // Capturing by reference is sound because with_retries finishes before this function returns.
    return with_retries(params, [this, &sink, &delivered](const CompletionParams& request) {
        try {
            return inner_->complete_stream(request, sink);
        } catch (const RateLimitError& refused) {
            rethrow_unless_retryable(refused, *delivered);
        }
    });
}

asio::awaitable<ChatCompletion> RateLimitedProvider::complete_stream_async(const CompletionParams& params,
                                                                           const ChunkCallback& on_chunk) {
    auto delivered = std::make_shared<std::atomic<bool>>(false);
    // Takes its arguments by value so they live in the coroutine's frame; references would dangle
    // once the wrapping lambda returns.
    auto attempt = [](std::shared_ptr<Provider> inner, CompletionParams request, ChunkCallback sink,
                      std::shared_ptr<std::atomic<bool>> delivered) -> asio::awaitable<ChatCompletion> {
        try {
            co_return co_await inner->complete_stream_async(request, sink);
        } catch (const RateLimitError& refused) {
            rethrow_unless_retryable(refused, *delivered);
        }
    };
    return with_retries_async(params, [inner = inner_, sink = tracking(on_chunk, delivered), delivered,
                                       attempt](const CompletionParams& request) {
        return attempt(inner, request, sink, delivered);
    });
}

ChatCompletion RateLimitedProvider::with_retries(const CompletionParams& params, const Attempt& attempt) {
    RetryBudget budget(config_);
    // The wait happens outside the catch, so the caught exception is released before sleeping;
    // `throw` inside the catch rethrows the original refusal.
    for (;;) {
        std::optional<std::int32_t> wait;
        try {
            return attempt(params);
        } catch (const RateLimitError& refused) {
            wait = budget.next_wait(refused);
            if (!wait) throw;
        }
        wait_before_retry(*wait, params);
    }
}

// Params are taken by value so they live in the coroutine frame across retries.
asio::awaitable<ChatCompletion> RateLimitedProvider::with_retries_async(CompletionParams params,
                                                                        AsyncAttempt attempt) {
    RetryBudget budget(config_);
    for (;;) {
        std::optional<std::int32_t> wait;
        std::exception_ptr refused;
        try {
            co_return co_await attempt(params);
        } catch (const RateLimitError& error) {
            wait = budget.next_wait(error);
            // co_await is not allowed in a handler, so the refusal is kept here and rethrown after
            // the catch.
            refused = std::current_exception();
        }
        if (!wait) std::rethrow_exception(refused);
        co_await wait_before_retry_async(*wait, params);
    }
}

void RateLimitedProvider::wait_before_retry(std::int32_t seconds, const CompletionParams& params) {
    // A token that is already cancelled ends the retry before any wait.
    if (cancelled(params)) throw_cancelled();
    const std::chrono::seconds wait(seconds);
    if (params.cancel_token == nullptr) {
        std::this_thread::sleep_for(wait);
    } else if (params.cancel_token->wait_for(wait)) {
        throw_cancelled();
    }
}

asio::awaitable<void> RateLimitedProvider::wait_before_retry_async(std::int32_t seconds,
                                                                   const CompletionParams& params) {
    if (cancelled(params)) throw_cancelled();
    // A cancellation of the awaiting operation itself ends the wait with operation_aborted.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // Holds params' token even when it is null.
    std::vector<std::shared_ptr<core::CancelToken>> tokens{params.cancel_token};
    if (co_await core::wait_until(until, std::move(tokens))) throw_cancelled();
}

}  // namespace tovaline::model
