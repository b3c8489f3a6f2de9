/*
 * Gives Transport its default awaitable forms, which run the blocking request() and notify()
 * through model::run_blocking, and builds the exception for a request left without a response.
 */
#include "transport.hpp"

#include "tovaline/core/cancelled_exception.hpp"
#include "tovaline/core/message_text.hpp"
#include "tovaline/mcp/errors.hpp"
#include "tovaline/model/blocking_calls.hpp"

namespace tovaline::mcp {

asio::awaitable<json> Transport::request_async(json request, std::chrono::milliseconds timeout,
                                               std::shared_ptr<core::CancelToken> cancel) {
    // The lambda owns the request and the token by move, so they outlive the caller's frame while
    // the call runs elsewhere; `this` is captured, so the transport must outlive the await.
    return model::run_blocking<json>([this, request = std::move(request), timeout, cancel = std::move(cancel)] {
        return this->request(request, timeout, cancel);
    });
}

asio::awaitable<void> Transport::notify_async(json notification, std::chrono::milliseconds timeout) {
    auto send = [this, notification = std::move(notification), timeout] {
        this->notify(notification, timeout);
        return true;
    };
    // run_blocking is used with bool; the lambda returns true only to give it a value to carry.
    co_await model::run_blocking<bool>(std::move(send));
}

void Transport::throw_unanswered(const std::string& method, bool cancelled, std::chrono::milliseconds timeout) const {
    // Cancellation wins over the timeout: a cancelled wait never reports a timeout.
    if (cancelled) {
        throw core::CancelledException(std::string(core::RUN_CANCELLED_PREFIX) + "while waiting for " + server() +
                                       " to answer " + core::quote(method));
    }
    // With a timeout of 5000 ms the message ends "within 5000 ms".
    throw MCPError(server() + " did not answer " + core::quote(method) + " within " + std::to_string(timeout.count()) +
                   " ms");
}

}  // namespace tovaline::mcp
