/*
 * Runs the MCP handshake once per session and numbers every request from one atomic counter, in
 * both blocking and coroutine forms. initialize_async either waits in wait_for_handshake for
 * another caller's handshake or becomes the caller that makes it, and handshake_ended then reports
 * the outcome and wakes the waiters. call and call_async initialise on demand, then exchange or
 * exchange_async send the request through the transport and unwrap the result with result_of.
 */
#include "session.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "protocol.hpp"
#include "tovaline/core/cancellable_wait.hpp"
#include "tovaline/core/cancelled_exception.hpp"
#include "tovaline/core/message_text.hpp"
#include "tovaline/core/run_cancellation.hpp"
#include "tovaline/core/run_here.hpp"
#include "tovaline/mcp/errors.hpp"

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
    // fetch_add hands each request a distinct id even to concurrent callers, starting at 1, so
    // responses match their callers whatever order they arrive in.
    const std::int64_t id = next_id_.fetch_add(1);
    json response = transport_->request(make_request(id, method, std::move(params)), request_timeout_, cancel);
    return result_of(std::move(response), peer());
}

asio::awaitable<json> Session::exchange_async(std::string method, json params,
                                             std::shared_ptr<core::CancelToken> cancel) {
    refuse_if_cancelled(method, cancel);
    const std::int64_t id = next_id_.fetch_add(1);
    json response = co_await transport_->request_async(make_request(id, method, std::move(params)), request_timeout_,
                                                       std::move(cancel));
    co_return result_of(std::move(response), peer());
}

asio::awaitable<bool> Session::wait_for_handshake(std::chrono::steady_clock::time_point deadline,
                                                  std::shared_ptr<core::CancelToken> cancel) {
    // Each round rechecks under the lock: a waiter woken by a successful handshake returns true,
    // while one woken by a failed handshake finds no handshake under way and claims it for itself
    // by returning false.
    for (;;) {
        std::shared_ptr<core::CancelToken> under_way;
        {
            std::lock_guard lock(mutex_);
            if (initialized_) co_return true;
            if (cancel && cancel->is_cancelled())
                throw core::CancelledException(std::string(core::RUN_CANCELLED_PREFIX) +
                                               "while waiting for the handshake with " + server());
            // The first caller installs a fresh token and gets false, so it makes the handshake;
            // handshake_ended must follow on every path, or later callers wait out their whole
            // deadline.
            if (!handshake_under_way_) {
                handshake_under_way_ = std::make_shared<core::CancelToken>();
                co_return false;
            }
            under_way = handshake_under_way_;
        }
        // Reached only while another caller's handshake is under way; the message quotes
        // request_timeout_ because initialize_async sets the deadline that far ahead.
        if (std::chrono::steady_clock::now() >= deadline)
            throw MCPError(server() + " did not answer " + core::quote("initialize") + " within " +
                           std::to_string(request_timeout_.count()) + " ms");
        std::vector<std::shared_ptr<core::CancelToken>> wakers{under_way, cancel};
        co_await core::wait_until(deadline, std::move(wakers));
    }
}

void Session::handshake_ended(std::optional<InitializeResult> result) {
    std::shared_ptr<core::CancelToken> under_way;
    {
        std::lock_guard lock(mutex_);
        under_way = std::move(handshake_under_way_);
        // Left empty, so that after a failed handshake the next caller in wait_for_handshake sees
        // none under way and starts its own.
        handshake_under_way_.reset();
        // A failed handshake, given as nullopt, leaves initialized_ empty so that later callers
        // try it again.
        if (result) initialized_ = std::move(result);
    }
    // Outside the lock: the waiters it wakes take it.
    if (under_way) under_way->cancel();
}

bool Session::initialize(const std::string& client_name, const std::shared_ptr<core::CancelToken>& cancel) {
    return core::run_here(initialize_async(client_name, cancel));
}

asio::awaitable<bool> Session::initialize_async(std::string client_name, std::shared_ptr<core::CancelToken> cancel) {
    // True means another caller's handshake has already succeeded; false means this caller now
    // owns the handshake and must end it.
    if (co_await wait_for_handshake(core::deadline_after(request_timeout_), cancel)) co_return true;
    try {
        json params{{"protocolVersion", kProtocolVersions.front()},
                    {"capabilities", json::object()},
                    {"clientInfo", {{"name", client_name}, {"version", TOVALINE_VERSION}}}};
        const json reply = co_await exchange_async("initialize", std::move(params), cancel);
        const Peer server = peer();
        InitializeResult result = read_initialize_result(reply, server);
        // The server may answer with any version in kProtocolVersions, not only the newest one
        // offered; any other version fails the handshake here.
        if (std::find(kProtocolVersions.begin(), kProtocolVersions.end(), result.protocol_version) ==
            kProtocolVersions.end())
            throw MCPError(server.name() + " speaks protocol version " + server.quote(result.protocol_version) +
                           ", which this client does not");
        transport_->set_protocol_version(result.protocol_version);
        co_await transport_->notify_async(make_notification("notifications/initialized", nullptr), request_timeout_);
        // The session counts as initialised only once the initialized notification has gone out; a
        // failed notification fails the whole handshake.
        handshake_ended(std::move(result));
    } catch (...) {
        // Releases the waiters before rethrowing, so each of them can try the handshake itself.
        handshake_ended(std::nullopt);
        throw;
    }
    co_return true;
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
    // Resolved here, so that the handshake and the request both honour the same token.
    if (!cancel) cancel = core::RunCancellationScope::current();
    // initialize either returns true or throws, so its result needs no check; two callers may both
    // see the session uninitialised, and wait_for_handshake lets only one of them make the
    // handshake.
    if (!is_initialized()) initialize("tovaline", cancel);
    return exchange(method, std::move(params), cancel);
}

asio::awaitable<json> Session::call_async(std::string method, json params, std::shared_ptr<core::CancelToken> cancel) {
    if (!cancel) cancel = core::RunCancellationScope::current();
    if (!is_initialized()) co_await initialize_async("tovaline", cancel);
    co_return co_await exchange_async(std::move(method), std::move(params), std::move(cancel));
}

}  // namespace tovaline::mcp
