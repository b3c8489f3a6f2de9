#pragma once
// A provider that retries a call refused for rate limiting (RateLimitError):
// only that call is retried, after waiting as the service asked.
//
// Waits: the error's retry_after_seconds when it gives one (>= 0), otherwise
// default_wait_seconds; each wait at most max_wait_seconds; all waits of one call
// together at most max_total_wait_seconds (0: no total cap), the last wait
// shortened to what is left of it, and no retry once it is used up; at most
// max_retries retries. When a retry is not allowed, the last RateLimitError
// propagates. Waits end early when the call's cancel token is cancelled (or, for
// the asynchronous forms, when the awaiting operation is cancelled), with a
// std::system_error of asio::error::operation_aborted.
//
// A streamed call is retried only while no chunk of it has been delivered:
// retrying later would deliver the reply's beginning twice.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tovaline/model/provider.hpp"

namespace tovaline::model {

class RateLimitedProvider : public Provider {
public:
    struct Config {
        std::int32_t max_retries = 3;
        std::int32_t default_wait_seconds = 30;
        std::int32_t max_wait_seconds = 120;
        std::int32_t max_total_wait_seconds = 0;  // 0: no cap
    };

    // std::invalid_argument when `inner` is empty or a setting is negative.
    static std::unique_ptr<RateLimitedProvider> create(std::shared_ptr<Provider> inner, Config config);

    ChatCompletion complete(const CompletionParams& params) override;
    asio::awaitable<ChatCompletion> complete_async(const CompletionParams& params) override;
    ChatCompletion complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk) override;
    asio::awaitable<ChatCompletion> complete_stream_async(const CompletionParams& params,
                                                          const ChunkCallback& on_chunk) override;
    // The wrapped provider's name: the wrapper is transparent.
    std::string get_name() const override;

    const Config& config() const noexcept { return config_; }
    const std::shared_ptr<Provider>& inner() const noexcept { return inner_; }

protected:
    RateLimitedProvider(std::shared_ptr<Provider> inner, Config config);

    // How one wait happens (tests substitute a recorder).
    virtual void wait_before_retry(std::int32_t seconds, const CompletionParams& params);
    virtual asio::awaitable<void> wait_before_retry_async(std::int32_t seconds, const CompletionParams& params);

private:
    using Attempt = std::function<ChatCompletion(const CompletionParams&)>;
    using AsyncAttempt = std::function<asio::awaitable<ChatCompletion>(const CompletionParams&)>;

    ChatCompletion with_retries(const CompletionParams& params, const Attempt& attempt);
    asio::awaitable<ChatCompletion> with_retries_async(CompletionParams params, AsyncAttempt attempt);

    std::shared_ptr<Provider> inner_;
    Config config_;
};

}  // namespace tovaline::model
