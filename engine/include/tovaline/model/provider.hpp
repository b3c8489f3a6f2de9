#pragma once
// The model provider interface: given completion parameters, a completion,
// optionally streamed in chunks. Built-in providers (HTTP clients, the rate-limit
// retrier) and Python providers all stand behind it.
//
// Header-only, so the graph engine can hold and call providers without linking
// the model library.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "tovaline/model/blocking_calls.hpp"
#include "tovaline/model/chat.hpp"

namespace tovaline::model {

// Streaming sink: receives each piece of the reply text as it arrives. May be
// empty (no one listens); providers check before calling.
using ChunkCallback = std::function<void(const std::string&)>;

// A provider call refused because of rate limits. The rate-limited provider
// retries it after `retry_after_seconds` (-1: the service gave no delay).
class RateLimitError : public std::runtime_error {
public:
    RateLimitError(const std::string& message, std::int32_t retry_after)
        : std::runtime_error(message), retry_after_seconds(retry_after) {}

    std::int32_t retry_after_seconds;
};

class Provider {
public:
    virtual ~Provider() = default;

    // Override at least this one (or complete_async with complete). The base has
    // no model to ask, and says so rather than inventing an empty reply.
    virtual ChatCompletion complete(const CompletionParams& params) {
        (void)params;
        throw std::logic_error("this provider does not implement complete()");
    }

    // Runs complete() on a pool thread (blocking_calls.hpp), so the caller's
    // executor stays free for other runs while the model answers. `params` is
    // copied before this returns.
    virtual asio::awaitable<ChatCompletion> complete_async(const CompletionParams& params) {
        return model::run_blocking<ChatCompletion>([this, request = params] { return complete(request); });
    }

    // Base: the whole reply as one chunk (none when it is empty or no one listens).
    virtual ChatCompletion complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk) {
        ChatCompletion result = complete(params);
        if (on_chunk && !result.message.content.empty()) on_chunk(result.message.content);
        return result;
    }

    // Runs complete_stream() on a pool thread; chunks arrive on that thread.
    virtual asio::awaitable<ChatCompletion> complete_stream_async(const CompletionParams& params,
                                                                  const ChunkCallback& on_chunk) {
        return model::run_blocking<ChatCompletion>(
            [this, request = params, sink = on_chunk] { return complete_stream(request, sink); });
    }

    // The one entry point the graph engine uses: streams when someone listens.
    virtual asio::awaitable<ChatCompletion> invoke(const CompletionParams& params, ChunkCallback on_chunk) {
        if (on_chunk) return complete_stream_async(params, on_chunk);
        return complete_async(params);
    }

    virtual std::string get_name() const = 0;
};

}  // namespace tovaline::model
