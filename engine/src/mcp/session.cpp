#include "session.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "protocol.hpp"
#include "tovaline/core/cancelled_exception.hpp"
#include "tovaline/core/message_text.hpp"
#include "tovaline/core/run_cancellation.hpp"
#include "tovaline/mcp/errors.hpp"
#include "tovaline/model/blocking_calls.hpp"

namespace tovaline::mcp {

Session::Session(std::unique_ptr<Transport> transport, std::chrono::milliseconds request_timeout)
    : transport_(std::move(transport)), request_timeout_(request_timeout) {
    if (request_timeout_.count() <= 0) throw std::invalid_argument("MCP request_timeout must be positive");
}

Session::~Session() {
    // In a forked child the server, or the HTTP session, is the parent's, which
    // goes on using it: ending it here would end it for the parent, and the
    // transport's I/O is registered with the parent's I/O thread. It is left to
    // the process's end.
    if (mutex_.inherited()) static_cast<void>(transport_.release());
}

// A cancelled run starts nothing on the server.
void Session::refuse_if_cancelled(std::string_view method, const std::shared_ptr<core::CancelToken>& cancel) const {
    if (cancel && cancel->is_cancelled())
        throw core::CancelledException(std::string(core::RUN_CANCELLED_PREFIX) + "before " + core::quote(method) +
                                       " was sent to " + server());
}

json Session::exchange(std::string_view method, json params, const std::shared_ptr<core::CancelToken>& cancel) {
    refuse_if_cancelled(method, cancel);
    const std::int64_t id = next_id_.fetch_add(1);
    json response = transport_->request(make_request(id, method, std::move(params)), request_timeout_, cancel);
    return result_of(std::move(response), server());
}

bool Session::wait_for_handshake(std::chrono::steady_clock::time_point deadline,
                                 const std::shared_ptr<core::CancelToken>& cancel) {
    const auto lock = wait_until_settled(mutex_, handshake_changed_, deadline, cancel,
                                         [this] { return initialized_ || !handshaking_; });
    if (initialized_) return true;
    if (cancel && cancel->is_cancelled())
        throw core::CancelledException(std::string(core::RUN_CANCELLED_PREFIX) + "while waiting for the handshake with " +
                                       server());
    if (handshaking_)
        throw MCPError(server() + " did not answer " + core::quote("initialize") + " within " +
                       std::to_string(request_timeout_.count()) + " ms");
    handshaking_ = true;
    return false;
}

void Session::handshake_ended(std::optional<InitializeResult> result) {
    {
        std::lock_guard lock(mutex_);
        handshaking_ = false;
        if (result) initialized_ = std::move(result);
    }
    handshake_changed_.notify_all();
}

bool Session::initialize(const std::string& client_name, const std::shared_ptr<core::CancelToken>& cancel) {
    if (wait_for_handshake(core::deadline_after(request_timeout_), cancel)) return true;
    try {
        json params{{"protocolVersion", kProtocolVersions.front()},
                    {"capabilities", json::object()},
                    {"clientInfo", {{"name", client_name}, {"version", TOVALINE_VERSION}}}};
        InitializeResult result = read_initialize_result(exchange("initialize", std::move(params), cancel), server());
        if (std::find(kProtocolVersions.begin(), kProtocolVersions.end(), result.protocol_version) ==
            kProtocolVersions.end())
            throw MCPError(server() + " speaks protocol version " + core::quote(result.protocol_version) +
                           ", which this client does not");
        transport_->set_protocol_version(result.protocol_version);
        transport_->notify(make_notification("notifications/initialized", nullptr), request_timeout_);
        handshake_ended(std::move(result));
    } catch (...) {
        handshake_ended(std::nullopt);
        throw;
    }
    return true;
}

bool Session::is_initialized() const {
    std::lock_guard lock(mutex_);
    return initialized_.has_value();
}

InitializeResult Session::initialize_result() const {
    std::lock_guard lock(mutex_);
    if (!initialized_) throw MCPError(server() + ": the session is not initialised yet (call initialize first)");
    return *initialized_;
}

json Session::call(std::string_view method, json params, std::shared_ptr<core::CancelToken> cancel) {
    if (!cancel) cancel = core::RunCancellationScope::current();
    if (!is_initialized()) initialize("tovaline", cancel);
    return exchange(method, std::move(params), cancel);
}

asio::awaitable<json> Session::call_async(std::string method, json params, std::shared_ptr<core::CancelToken> cancel) {
    if (!cancel) cancel = core::RunCancellationScope::current();
    if (!is_initialized()) {
        auto handshake_and_call = [this, method, params = std::move(params), cancel] {
            return call(method, params, cancel);
        };
        co_return co_await model::run_blocking<json>(std::move(handshake_and_call));
    }
    refuse_if_cancelled(method, cancel);
    const std::int64_t id = next_id_.fetch_add(1);
    json response = co_await transport_->request_async(make_request(id, method, std::move(params)), request_timeout_,
                                                       cancel);
    co_return result_of(std::move(response), server());
}

}  // namespace tovaline::mcp
