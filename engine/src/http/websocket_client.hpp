#pragma once
// The engine's WebSocket client: one request message out, reply messages in, over
// ws:// (loopback only, checked by the caller) or wss:// with the peer always
// verified. Every exchange is bounded by its request's timeouts and limits and
// is cancelled through a run's CancelToken or an asio cancellation (the socket
// is closed at once). A client keeps a few idle connections for reuse and may
// be shared by any number of threads.
//
// An exchange is awaited: the connection's I/O runs on the runtime's Boost.Asio
// thread (Runtime::boost_io_context()) while the awaiting coroutine is
// suspended, and only the reply messages come back to it, on its own executor.

#include "tovaline/http/http.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tovaline::core {
class CancelToken;
}

namespace tovaline::http {

struct WebSocketRequest {
    std::string url;  // ws:// or wss://
    Headers headers;  // sent with the handshake only
    // A credential the headers carry (the API key): redacted from every text of
    // the server's choosing an error quotes, before that text is shortened.
    std::string secret;
    std::string message;  // one text message
    // Whole exchange, connecting included; zero means no overall limit.
    std::chrono::milliseconds timeout{60'000};
    // Longest wait for reply data (pings and pongs do not count); zero means no limit.
    std::chrono::milliseconds idle_timeout{0};
    std::uint64_t max_handshake_bytes = 65536;
    std::uint64_t max_frame_payload_bytes = 16777216;
    std::uint64_t max_message_payload_bytes = 16777216;
    // Most payload bytes accepted over all reply messages.
    std::uint64_t max_response_bytes = 16777216;
};

class WebSocketClient {
public:
    // Receives each whole reply message; returns true once the reply is complete.
    // An exception thrown here ends the exchange and propagates.
    using MessageSink = std::function<bool(std::string_view)>;

    WebSocketClient();
    ~WebSocketClient();
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    // Sends the request's message and hands reply messages to `on_message` (on
    // the awaiting coroutine's executor) until it returns true; the connection
    // is then kept for the next exchange to the same URL. Returns the
    // handshake's status: 101, or the server's refusal with its headers and
    // (bounded) body, for the caller's error. Failures throw HTTPError
    // (transport, timeout, cancelled, too_large) or WebSocketClosed.
    asio::awaitable<HTTPResponse> exchange(WebSocketRequest request, MessageSink on_message,
                                           std::shared_ptr<core::CancelToken> cancel = nullptr) const;

private:
    struct Pool;
    std::unique_ptr<Pool> pool_;
};

// The server closed the connection before the reply was complete: what() gives
// the close code, server_text() the server's reason.
class WebSocketClosed : public ServerReportedError {
public:
    using ServerReportedError::ServerReportedError;
};

}  // namespace tovaline::http
