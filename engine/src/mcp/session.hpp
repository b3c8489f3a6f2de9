#pragma once
// One MCP session: the handshake, then requests numbered by one counter, so
// responses find their callers whatever order they come in. The client and
// every tool it produced share the session; it ends, and with it the stdio
// child or the HTTP session, when the last of them is gone.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tovaline/core/cancel_token.hpp"
#include "tovaline/core/fork_safe_mutex.hpp"
#include "tovaline/core/json.hpp"
#include "tovaline/mcp/records.hpp"
#include "transport.hpp"

namespace tovaline::mcp {

class Session {
public:
    Session(std::unique_ptr<Transport> transport, std::chrono::milliseconds request_timeout);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The handshake, once: later calls return at once. True once initialised.
    // Callers that come while it is under way wait for it (within their timeout
    // and cancellation), and make it themselves when it failed.
    bool initialize(const std::string& client_name, const std::shared_ptr<core::CancelToken>& cancel);
    // initialize(), awaited: the caller's wait for the server, or for another
    // caller's handshake, is a suspended coroutine.
    asio::awaitable<bool> initialize_async(std::string client_name, std::shared_ptr<core::CancelToken> cancel);
    bool is_initialized() const;
    // MCPError before the handshake.
    InitializeResult initialize_result() const;

    // Sends one request, after the handshake (made first, under the client name
    // "tovaline", when nobody has made it yet), and returns its result. A null
    // `cancel` means the current run's token, if any.
    json call(std::string_view method, json params, std::shared_ptr<core::CancelToken> cancel);
    // call(), awaited: it waits for the server without a thread (but for the
    // HTTP handshake, made once on a thread of the runtime's blocking-call pool).
    asio::awaitable<json> call_async(std::string method, json params, std::shared_ptr<core::CancelToken> cancel);

    const std::string& server() const noexcept { return transport_->server(); }
    // The server with the credentials sent to it: what quotes the server's own texts uses it.
    Peer peer() const { return transport_->peer(); }

private:
    // CancelledException when `cancel` is: a cancelled run starts nothing on the server.
    void refuse_if_cancelled(std::string_view method, const std::shared_ptr<core::CancelToken>& cancel) const;
    json exchange(std::string_view method, json params, const std::shared_ptr<core::CancelToken>& cancel);

    asio::awaitable<json> exchange_async(std::string method, json params,
                                         std::shared_ptr<core::CancelToken> cancel);

    // Waits while another caller's handshake is under way, at most until
    // `deadline` and only until `cancel` is cancelled. True when the session is
    // initialised, false when it is this caller's turn to make the handshake
    // (then `handshake_under_way_` is set for it).
    asio::awaitable<bool> wait_for_handshake(std::chrono::steady_clock::time_point deadline,
                                             std::shared_ptr<core::CancelToken> cancel);
    void handshake_ended(std::optional<InitializeResult> result);

    std::unique_ptr<Transport> transport_;
    const std::chrono::milliseconds request_timeout_;
    std::atomic<std::int64_t> next_id_{1};
    // Guards what follows. Every call takes it first, so in a forked child a
    // session of the parent refuses every call: its server's pipes, or its
    // HTTP connections, are the parent's, which goes on using them.
    mutable core::ForkSafeMutex<std::mutex> mutex_{"an MCP client", core::InForkedChild::refuse};
    // Set while a caller makes the handshake; cancelled when it ends, which
    // wakes the callers waiting for it.
    std::shared_ptr<core::CancelToken> handshake_under_way_;
    std::optional<InitializeResult> initialized_;
};

}  // namespace tovaline::mcp
