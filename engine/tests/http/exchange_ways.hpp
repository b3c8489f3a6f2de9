#pragma once
// The two ways of making an exchange with HTTPClient, so that one test checks
// both: blocking on the calling thread (send, stream), and awaited by a
// coroutine on an I/O context this thread runs (send_async, stream_async),
// which is how a synchronous run's tasks wait.

#include "tovaline/http/http_client.hpp"

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <ostream>
#include <string>

namespace tovaline::http::testing {

// A JSON POST of `body` to `url`.
inline HTTPRequest post(const std::string& url, std::string body = "{}") {
    HTTPRequest request;
    request.url = url;
    request.body = std::move(body);
    request.headers = {{"Content-Type", "application/json"}};
    return request;
}

enum class Way { blocking, awaited };

inline std::ostream& operator<<(std::ostream& out, Way way) {
    return out << (way == Way::blocking ? "blocking" : "awaited");
}

// Runs `work` to its end on an I/O context of this thread. The context's run()
// returns only when nothing counts as work on it: an awaited exchange must
// count as work until it has answered, or there would be no result here.
template <class T>
T run_here(asio::awaitable<T> work) {
    asio::io_context io;
    std::optional<T> result;
    std::exception_ptr error;
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr failure, T value) {
        error = std::move(failure);
        result = std::move(value);
    });
    io.run();
    if (error) std::rethrow_exception(error);
    if (!result) throw std::logic_error("the I/O context ran out of work before the exchange answered");
    return std::move(*result);
}

inline HTTPResponse send(Way way, const HTTPClient& client, const HTTPRequest& request,
                         const std::shared_ptr<core::CancelToken>& cancel = nullptr) {
    if (way == Way::blocking) return client.send(request, cancel);
    return run_here(client.send_async(request, cancel));
}

inline HTTPResponse stream(Way way, const HTTPClient& client, const HTTPRequest& request,
                           const HTTPClient::BodySink& on_body,
                           const std::shared_ptr<core::CancelToken>& cancel = nullptr) {
    if (way == Way::blocking) return client.stream(request, on_body, cancel);
    return run_here(client.stream_async(request, on_body, cancel));
}

}  // namespace tovaline::http::testing
