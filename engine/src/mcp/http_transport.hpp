#pragma once
// The Streamable HTTP transport: every message is a POST to the server's URL
// that accepts a JSON reply or an event stream; the session id the server hands
// out at the handshake and the negotiated protocol version go with every later
// request, and the session is ended with a DELETE when the transport goes (sent
// from the runtime's pool, so the last owner never waits for it).
// Requests from several threads are independent exchanges, so they overlap.

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http_reply.hpp"
#include "tovaline/http/http_client.hpp"
#include "tovaline/mcp/records.hpp"
#include "transport.hpp"

namespace tovaline::mcp {

// Most dynamic header values kept as secrets: a token refreshed now and then
// needs only its latest few; a value that changes with every request cannot
// make the set grow without bound.
inline constexpr std::size_t kMaxDynamicSecrets = 16;

class HTTPTransport final : public Transport {
public:
    // std::invalid_argument for a URL that is not https (plain http only to a
    // loopback host: static headers may carry credentials) or a header that could
    // break the request.
    HTTPTransport(std::string url, MCPClientConfig config);
    ~HTTPTransport() override;

    json request(const json& request, std::chrono::milliseconds timeout,
                 const std::shared_ptr<core::CancelToken>& cancel) override;
    // Waits for the server without a thread, but for the handshake.
    asio::awaitable<json> request_async(json request, std::chrono::milliseconds timeout,
                                        std::shared_ptr<core::CancelToken> cancel) override;
    void notify(const json& notification, std::chrono::milliseconds timeout) override;
    void set_protocol_version(const std::string& version) override;
    // Its secrets: the static header values, and the dynamic ones sent lately.
    Peer peer() const override;

private:
    // The headers the caller configured: the static ones, then the dynamic ones,
    // which it remembers among the last kMaxDynamicSecrets values sent.
    http::Headers caller_headers() const;
    // The server with `caller` (one request's headers) as its secrets.
    Peer peer_of(const http::Headers& caller) const;
    http::HTTPRequest make_request(std::string method, std::chrono::milliseconds timeout, http::Headers headers) const;
    // The POST of one message.
    http::HTTPRequest message_request(const json& message, const http::Headers& caller,
                                      std::chrono::milliseconds timeout) const;
    // MCPError for a status other than 2xx; a 2xx body goes to `sink` when there
    // is one (HTTPClient::stream).
    http::HTTPResponse post(const json& message, const http::Headers& caller, std::chrono::milliseconds timeout,
                            const std::shared_ptr<core::CancelToken>& cancel,
                            const http::HTTPClient::BodySink* sink = nullptr);
    asio::awaitable<http::HTTPResponse> post_async(const json& message, const http::Headers& caller,
                                                   std::chrono::milliseconds timeout,
                                                   std::shared_ptr<core::CancelToken> cancel,
                                                   http::HTTPClient::BodySink sink);
    // A POST that got no response, in the transport's words.
    [[noreturn]] void unanswered(const http::HTTPError& error, const json& message, std::chrono::milliseconds timeout,
                                 const std::shared_ptr<core::CancelToken>& cancel) const;
    // MCPError for a reply that is not 2xx or names the wrong session.
    void accept(const http::HTTPResponse& response, const json& message, bool had_session,
                const http::Headers& caller);
    // A sink that feeds `reply` and stops reading at its response.
    static http::HTTPClient::BodySink reading_into(HTTPReply& reply);
    // The response `reply` read, checked against the Content-Type the reply announced.
    static json response_of(HTTPReply& reply, const http::HTTPResponse& http_response);
    [[noreturn]] void fail(const http::HTTPResponse& response, bool had_session, const http::Headers& caller) const;
    bool has_session() const;
    // Takes the session id of the handshake's reply; MCPError for a later reply
    // that names another one.
    void check_session(const http::HTTPResponse& response, bool handshake);
    // Sends the client's answer to a request the server made, within what is
    // left of the call's time; a failure is the server's business, not the call's.
    // An `awaited` call's answer goes out on the runtime's I/O thread, not waited for.
    void answer(const json& message, const http::Headers& caller, std::chrono::steady_clock::time_point deadline,
                const std::shared_ptr<core::CancelToken>& cancel, bool awaited) noexcept;

    const std::string url_;
    const MCPClientConfig config_;
    const std::shared_ptr<http::HTTPClient> client_ = std::make_shared<http::HTTPClient>();

    mutable std::mutex mutex_;  // guards what follows
    std::string session_id_;
    std::string protocol_version_;
    // The dynamic header values sent lately, oldest first: a reply read later (a
    // tool catalogue, the handshake's) may echo those of its request.
    mutable std::deque<std::pair<std::string, std::string>> dynamic_sent_;
};

}  // namespace tovaline::mcp
