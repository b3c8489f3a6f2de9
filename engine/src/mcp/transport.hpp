#pragma once
// How an MCP session reaches its server: one exchange of JSON-RPC messages at a
// time per caller, any number of callers at once. A transport answers the
// requests the server sends on its own (protocol.hpp) and drops its
// notifications; the session above it deals in requests and their responses only.

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "tovaline/core/cancel_token.hpp"
#include "tovaline/core/deadline.hpp"
#include "tovaline/core/json.hpp"
#include "peer.hpp"

namespace tovaline::mcp {

class Transport {
public:
    explicit Transport(std::string server) : server_(std::move(server)) {}
    virtual ~Transport() = default;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Sends `request` (whose id is an integer) and returns the server's response
    // to it. MCPError when the server cannot be reached, goes away, or sends no
    // response within `timeout`; core::CancelledException once `cancel` (may be
    // null) is cancelled.
    virtual json request(const json& request, std::chrono::milliseconds timeout,
                         const std::shared_ptr<core::CancelToken>& cancel) = 0;

    // request(), awaited. Base: request() on the runtime's pool of blocking
    // calls; a transport that can wait without a thread overrides it.
    virtual asio::awaitable<json> request_async(json request, std::chrono::milliseconds timeout,
                                                std::shared_ptr<core::CancelToken> cancel);

    // Sends a notification, which has no response.
    virtual void notify(const json& notification, std::chrono::milliseconds timeout) = 0;
    // notify(), awaited. Base: notify() on the runtime's pool of blocking calls;
    // a transport whose notify() never blocks overrides it.
    virtual asio::awaitable<void> notify_async(json notification, std::chrono::milliseconds timeout);

    // The protocol version the handshake settled on.
    virtual void set_protocol_version(const std::string& /*version*/) {}

    // How messages name the server: "MCP server 'name'" or "MCP server <url>".
    const std::string& server() const noexcept { return server_; }
    // The server with the credentials the transport sends it, for quoting what it chose.
    virtual Peer peer() const { return Peer(server_); }

protected:
    // A request without its response: CancelledException when `cancelled`, else
    // MCPError saying that `timeout` has passed.
    [[noreturn]] void throw_unanswered(const std::string& method, bool cancelled,
                                       std::chrono::milliseconds timeout) const;

private:
    std::string server_;
};


}  // namespace tovaline::mcp
