#pragma once
// One chat exchange over HTTP in any dialect: builds the request (URL, auth,
// body), sends it whole or streams it, and turns every failure into a clear
// error: HTTP 429 into RateLimitError with the server's delay, other statuses
// into an error carrying the status and the server's own error text. Neither
// the API key nor the request headers ever appear in an error.

#include "schema_dialect.hpp"

#include "websocket_client.hpp"

#include "tovaline/http/http_client.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace tovaline::http {

struct ChatEndpoint {
    std::string provider_name;  // opens every error message
    std::string base_url;
    std::string complete_path;  // "{model}" stands for the percent-encoded model
    std::string stream_path;
    std::string auth_header;
    std::string auth_prefix;
    http::Headers headers;  // static headers sent with every request
    std::string api_key;   // empty: no auth header is sent
    std::string default_model;
    std::int32_t timeout_seconds = 60;
    json routing;  // null: none
    bool allow_insecure_loopback = false;
    std::uint64_t max_stream_line_bytes = 65536;
    std::uint64_t max_stream_response_bytes = 16777216;
    // Calls go over the dialect's WebSocket mode instead of HTTP.
    bool use_websocket = false;
    std::uint64_t ws_max_handshake_bytes = 65536;
    std::uint64_t ws_max_frame_payload_bytes = 16777216;
    std::uint64_t ws_max_message_payload_bytes = 16777216;
};

// The endpoint `wire` describes, with the settings every provider's Config
// shares (key, model, timeout, routing, loopback permission, stream limits).
template <class Config>
ChatEndpoint chat_endpoint(std::string provider_name, const DialectDefaults& wire, const Config& config) {
    return ChatEndpoint{std::move(provider_name),
                        wire.base_url,
                        wire.complete_path,
                        wire.stream_path,
                        wire.auth_header,
                        wire.auth_prefix,
                        wire.headers,
                        config.api_key,
                        config.default_model,
                        config.timeout_seconds,
                        config.provider_routing,
                        config.allow_insecure_loopback,
                        config.max_stream_line_bytes,
                        config.max_stream_response_bytes};
}

class HTTPChat {
public:
    // Checks the endpoint once (std::invalid_argument for an unsafe URL, a key or
    // header that could inject header lines, a non-positive timeout or limit, or
    // routing the dialect has no place for, a WebSocket transport the dialect
    // does not offer).
    HTTPChat(ChatEndpoint endpoint, const Dialect& dialect, std::shared_ptr<http::HTTPClient> client);

    model::ChatCompletion complete(const model::CompletionParams& params) const;
    model::ChatCompletion complete_stream(const model::CompletionParams& params, const TextSink& on_text) const;

    // The same calls awaited: an exchange, over HTTP or the WebSocket mode,
    // holds no thread while it waits, and the text goes to `on_text` on the
    // awaiting coroutine's executor.
    asio::awaitable<model::ChatCompletion> complete_async(model::CompletionParams params) const;
    asio::awaitable<model::ChatCompletion> complete_stream_async(model::CompletionParams params, TextSink on_text) const;

    const ChatEndpoint& endpoint() const noexcept { return endpoint_; }

private:
    class StreamReading;

    std::string model_for(const model::CompletionParams& params) const;
    // The auth header (when there is a key) and the static headers.
    http::Headers endpoint_headers() const;
    // The overall and the idle timeout of a whole reply (`stream` false) or a streamed one.
    using Timeouts = std::pair<std::chrono::milliseconds, std::chrono::milliseconds>;
    Timeouts timeouts_for(const model::CompletionParams& params, bool stream) const;
    std::string base_url() const;  // without trailing slashes
    http::HTTPRequest build_request(const model::CompletionParams& params, bool stream) const;
    // The awaited calls over HTTP.
    asio::awaitable<model::ChatCompletion> exchange_async(model::CompletionParams params) const;
    asio::awaitable<model::ChatCompletion> stream_exchange_async(model::CompletionParams params,
                                                                 std::unique_ptr<StreamReading> reading) const;
    // A whole reply (`stream` false) or a streamed one over the WebSocket mode,
    // awaited; the synchronous calls run it to its end on their own thread.
    asio::awaitable<model::ChatCompletion> over_websocket(model::CompletionParams params, TextSink on_text,
                                                          bool stream) const;
    // The completion of a whole reply, from its status and JSON body.
    model::ChatCompletion whole_reply(const http::HTTPResponse& response) const;
    // The completion of a streamed reply once its body has been read.
    model::ChatCompletion streamed_reply(const http::HTTPResponse& response, StreamReading& reading) const;
    [[noreturn]] void fail(const http::HTTPResponse& response) const;
    // A failure the server reported in a stream or a WebSocket message, quoted.
    std::runtime_error reported(const ServerReportedError& error) const;
    // The one way server text enters a message: `account` (the engine's words),
    // then the server's text with the API key redacted, then shortened.
    std::string quoted(const std::string& account, const std::string& server_text) const;

    ChatEndpoint endpoint_;
    const Dialect& dialect_;
    std::shared_ptr<http::HTTPClient> client_;
    std::unique_ptr<WebSocketClient> websocket_;  // set when use_websocket
};

}  // namespace tovaline::http
