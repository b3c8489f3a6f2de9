#pragma once
// The engine's HTTP client on libcurl. TLS peers are always verified, redirects
// are never followed, only http and https are spoken, and every transfer is
// bounded by its request's timeouts and size limit and can be cancelled through a
// run's CancelToken (the connection is closed within a few tens of milliseconds).
//
// A client may be shared by any number of threads. `send` and `stream` are one
// blocking exchange on the calling thread, over the few idle connections the
// client keeps for reuse. Their awaitable peers hold no thread while they
// wait: the exchange runs on the runtime's I/O thread, over connections every
// awaited exchange of the process shares, and the awaiting coroutine resumes
// on its own executor.

#include "tovaline/http/http.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace tovaline::core {
class CancelToken;
}

namespace tovaline::http {

class ClientHandles;

// Thrown by a body sink that has read all it needs of a reply the server may
// keep open: `stream` ends the transfer and returns the response's status and
// headers as a success (the connection is not reused).
struct StopReading {};

class HTTPClient {
public:
    // Receives body bytes of a 2xx response as they arrive. An exception thrown
    // here ends the transfer and propagates out of `stream` (StopReading aside).
    using BodySink = std::function<void(std::string_view)>;

    HTTPClient();
    // With `idle_age` in place of the documented 30 s that an unused kept
    // connection stays open.
    explicit HTTPClient(std::chrono::steady_clock::duration idle_age);
    ~HTTPClient();
    HTTPClient(const HTTPClient&) = delete;
    HTTPClient& operator=(const HTTPClient&) = delete;

    // Sends the request and buffers the whole body (any status).
    HTTPResponse send(const HTTPRequest& request,
                      const std::shared_ptr<core::CancelToken>& cancel = nullptr) const;

    // Sends the request; a 2xx body goes to `on_body` piece by piece and the
    // returned response has an empty body; any other status's body is buffered
    // into the response instead, for the caller's error message.
    HTTPResponse stream(const HTTPRequest& request, const BodySink& on_body,
                        const std::shared_ptr<core::CancelToken>& cancel = nullptr) const;

    // `send` and `stream` with the same rules, limits and errors, awaited.
    // `on_body` runs on the awaiting coroutine's executor, never on the I/O
    // thread. Cancelling the token, or the awaiting operation through asio,
    // closes the connection and resumes the coroutine at once with
    // HTTPCancelled. Arguments are taken by value: nothing the caller owns is
    // read once the call has returned its awaitable.
    asio::awaitable<HTTPResponse> send_async(HTTPRequest request,
                                             std::shared_ptr<core::CancelToken> cancel = nullptr) const;
    asio::awaitable<HTTPResponse> stream_async(HTTPRequest request, BodySink on_body,
                                               std::shared_ptr<core::CancelToken> cancel = nullptr) const;

private:
    HTTPResponse perform(const HTTPRequest& request, const BodySink* sink,
                         const std::shared_ptr<core::CancelToken>& cancel) const;

    std::unique_ptr<ClientHandles> pool_;
};

}  // namespace tovaline::http
