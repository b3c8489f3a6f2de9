// HTTPClient's awaited exchanges: the transfer runs on the runtime's I/O thread
// (transfer_driver.hpp) while the awaiting coroutine is suspended.

#include "tovaline/http/http_client.hpp"

#include "async_transfer.hpp"
#include "exchange.hpp"
#include "transfer_driver.hpp"
#include "tovaline/core/cancel_token.hpp"
#include "tovaline/core/runtime.hpp"

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <stdexcept>
#include <utility>

namespace tovaline::http {

namespace {

asio::awaitable<HTTPResponse> exchange_async(HTTPRequest request, HTTPClient::BodySink sink,
                                             std::shared_ptr<core::CancelToken> cancel) {
    if (cancel && cancel->is_cancelled()) throw cancelled_error(cancel->reason());
    asio::any_io_executor io;
    try {
        io = core::Runtime::instance().io_executor();
    } catch (const std::runtime_error&) {
        throw runtime_stopped_error();
    }
    auto transfer = std::make_shared<AsyncTransfer>(std::move(request), std::move(sink), std::move(cancel), io);
    // Named, not a temporary of the co_await expression: g++ 12 destroys such
    // a temporary twice, and this one owns a reference to the transfer.
    const auto begin = [transfer](auto handler) { transfer->begin(std::move(handler)); };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, AsyncTransfer::Outcome>(
        begin, asio::use_awaitable);
}

}  // namespace

asio::awaitable<HTTPResponse> HTTPClient::send_async(HTTPRequest request,
                                                     std::shared_ptr<core::CancelToken> cancel) const {
    return exchange_async(std::move(request), nullptr, std::move(cancel));
}

asio::awaitable<HTTPResponse> HTTPClient::stream_async(HTTPRequest request, BodySink on_body,
                                                       std::shared_ptr<core::CancelToken> cancel) const {
    return exchange_async(std::move(request), std::move(on_body), std::move(cancel));
}

}  // namespace tovaline::http
