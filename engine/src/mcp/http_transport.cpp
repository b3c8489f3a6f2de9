#include "http_transport.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "http_reply.hpp"
#include "protocol.hpp"
#include "tovaline/core/runtime.hpp"
#include "tovaline/core/cancelled_exception.hpp"
#include "tovaline/core/deadline.hpp"
#include "tovaline/core/message_text.hpp"
#include "tovaline/http/endpoint.hpp"
#include "tovaline/mcp/errors.hpp"

namespace tovaline::mcp {

namespace {

// How long the session's DELETE may take when the client goes.
constexpr std::chrono::milliseconds kCloseTimeout{1000};

// The URL without its query or fragment, which may carry credentials.
std::string without_query(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

// A session id is visible ASCII (0x21..0x7E); anything else could break the header line.
bool valid_session_id(const std::string& id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](unsigned char c) { return c >= 0x21 && c <= 0x7e; });
}

}  // namespace

HTTPTransport::HTTPTransport(std::string url, MCPClientConfig config)
    : Transport("MCP server " + core::quote(without_query(url))), url_(std::move(url)), config_(std::move(config)) {
    http::check_endpoint(url_, true, "MCP server URL");
    for (const auto& [name, value] : config_.headers) http::check_header_field(name, value, "MCP client header");
}

HTTPTransport::~HTTPTransport() {
    // Sent from the runtime's pool: the last owner may hold the interpreter lock,
    // which an in-process server needs to answer. Skipped once the runtime stops.
    // The server ends an idle session by itself: a DELETE that fails, or cannot
    // be sent, needs no report.
    core::Runtime& runtime = core::Runtime::instance();
    if (!has_session() || runtime.stopped()) return;
    try {
        runtime.blocking_calls().post([client = client_, request = make_request("DELETE", kCloseTimeout, caller_headers())] {
            try {
                client->send(request);
            } catch (...) {
            }
        });
    } catch (...) {
    }
}

bool HTTPTransport::has_session() const {
    std::lock_guard lock(mutex_);
    return !session_id_.empty();
}

void HTTPTransport::set_protocol_version(const std::string& version) {
    std::lock_guard lock(mutex_);
    protocol_version_ = version;
}

http::Headers HTTPTransport::caller_headers() const {
    http::Headers headers = config_.headers;
    if (!config_.dynamic_headers) return headers;
    http::Headers dynamic = config_.dynamic_headers();
    {
        std::lock_guard lock(mutex_);
        for (const auto& header : dynamic) {
            if (std::find(dynamic_sent_.begin(), dynamic_sent_.end(), header) != dynamic_sent_.end()) continue;
            dynamic_sent_.push_back(header);
            if (dynamic_sent_.size() > kMaxDynamicSecrets) dynamic_sent_.pop_front();
        }
    }
    std::move(dynamic.begin(), dynamic.end(), std::back_inserter(headers));
    return headers;
}

Peer HTTPTransport::peer() const {
    std::lock_guard lock(mutex_);
    return peer_of(config_.headers).with_secrets(http::Headers(dynamic_sent_.begin(), dynamic_sent_.end()));
}

Peer HTTPTransport::peer_of(const http::Headers& caller) const { return Transport::peer().with_secrets(caller); }

http::HTTPRequest HTTPTransport::make_request(std::string method, std::chrono::milliseconds timeout,
                                              http::Headers headers) const {
    http::HTTPRequest request;
    request.method = std::move(method);
    request.url = url_;
    request.timeout = timeout;
    request.headers = std::move(headers);
    std::lock_guard lock(mutex_);
    if (!session_id_.empty()) request.headers.emplace_back("Mcp-Session-Id", session_id_);
    if (!protocol_version_.empty()) request.headers.emplace_back("MCP-Protocol-Version", protocol_version_);
    return request;
}

http::HTTPRequest HTTPTransport::message_request(const json& message, const http::Headers& caller,
                                                 std::chrono::milliseconds timeout) const {
    http::HTTPRequest request = make_request("POST", timeout, caller);
    request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("Accept", "application/json, text/event-stream");
    request.body = to_text(message);
    request.max_response_bytes = kMaxReplyBytes;
    // libcurl sends a request again, unasked, when a connection it reused dies
    // before any answer; a tool call may have acted by then, so it goes over a
    // connection of its own, which is never sent again.
    request.fresh_connection = member(message, "method") == "tools/call";
    return request;
}

void HTTPTransport::unanswered(const http::HTTPError& error, const json& message, std::chrono::milliseconds timeout,
                               const std::shared_ptr<core::CancelToken>& cancel) const {
    if (error.kind() == http::HTTPError::Kind::cancelled || (cancel && cancel->is_cancelled()))
        throw_unanswered(member(message, "method").get<std::string>(), true, timeout);
    if (error.kind() == http::HTTPError::Kind::timeout)
        throw_unanswered(member(message, "method").get<std::string>(), false, timeout);
    throw MCPError(server() + ": " + error.what());
}

void HTTPTransport::accept(const http::HTTPResponse& response, const json& message, bool had_session,
                           const http::Headers& caller) {
    if (!response.ok()) fail(response, had_session, caller);
    check_session(response, member(message, "method") == "initialize");
}

http::HTTPResponse HTTPTransport::post(const json& message, const http::Headers& caller,
                                       std::chrono::milliseconds timeout,
                                       const std::shared_ptr<core::CancelToken>& cancel,
                                       const http::HTTPClient::BodySink* sink) {
    const bool had_session = has_session();
    const http::HTTPRequest request = message_request(message, caller, timeout);
    http::HTTPResponse response;
    try {
        response = sink ? client_->stream(request, *sink, cancel) : client_->send(request, cancel);
    } catch (const http::HTTPError& error) {
        unanswered(error, message, timeout, cancel);
    }
    accept(response, message, had_session, caller);
    return response;
}

asio::awaitable<http::HTTPResponse> HTTPTransport::post_async(const json& message, const http::Headers& caller,
                                                              std::chrono::milliseconds timeout,
                                                              std::shared_ptr<core::CancelToken> cancel,
                                                              http::HTTPClient::BodySink sink) {
    const bool had_session = has_session();
    http::HTTPRequest request = message_request(message, caller, timeout);
    http::HTTPResponse response;
    try {
        response = co_await client_->stream_async(std::move(request), std::move(sink), cancel);
    } catch (const http::HTTPError& error) {
        unanswered(error, message, timeout, cancel);
    }
    accept(response, message, had_session, caller);
    co_return response;
}

void HTTPTransport::fail(const http::HTTPResponse& response, bool had_session, const http::Headers& caller) const {
    if (response.status == 404 && had_session) throw MCPError(server() + ": the session has ended (HTTP 404)");
    std::string message = server() + ": HTTP " + std::to_string(response.status);
    if (!response.body.empty()) message += ": " + peer_of(caller).excerpt(response.body);
    throw MCPError(message);
}

void HTTPTransport::check_session(const http::HTTPResponse& response, bool handshake) {
    const auto id = response.header("Mcp-Session-Id");
    if (handshake && id && !valid_session_id(*id))
        throw MCPError(server() + ": malformed reply: the session id is not visible ASCII");
    std::lock_guard lock(mutex_);
    if (handshake) {
        // The handshake's reply hands out the session (or none) for every later message.
        session_id_ = id.value_or("");
        return;
    }
    // The value is not quoted: a session id is as good as a credential while it lasts.
    if (id && *id != session_id_)
        throw MCPError(server() + ": protocol error: a reply names another session than the handshake's");
}

http::HTTPClient::BodySink HTTPTransport::reading_into(HTTPReply& reply) {
    // Reading stops at the response: a server may keep the stream open after
    // it (the handshake's too, whose headers carry the session id).
    return [&reply](std::string_view bytes) {
        reply.feed(bytes);
        if (reply.has_response()) throw http::StopReading{};
    };
}

json HTTPTransport::response_of(HTTPReply& reply, const http::HTTPResponse& http_response) {
    return reply.finish(http_response.header("Content-Type").value_or(""));
}

json HTTPTransport::request(const json& request, std::chrono::milliseconds timeout,
                            const std::shared_ptr<core::CancelToken>& cancel) {
    const http::Headers caller = caller_headers();
    const std::int64_t id = member(request, "id").get<std::int64_t>();
    const auto deadline = core::deadline_after(timeout);
    // Answered over another connection while the stream is open: the server may
    // hold its response until it has the answer. The handshake's answers wait
    // for its reply's end, which settles the session they belong to.
    const bool handshake = member(request, "method") == "initialize";
    std::vector<json> after_handshake;
    const Peer peer = peer_of(caller);
    HTTPReply reply(id, peer, [&](const json& answer) {
        if (handshake) {
            after_handshake.push_back(answer);
        } else {
            this->answer(answer, caller, deadline, cancel, false);
        }
    });
    const http::HTTPClient::BodySink sink = reading_into(reply);
    const http::HTTPResponse http_response = post(request, caller, timeout, cancel, &sink);
    json response = response_of(reply, http_response);
    for (const json& answer : after_handshake) this->answer(answer, caller, deadline, cancel, false);
    return response;
}

asio::awaitable<json> HTTPTransport::request_async(json request, std::chrono::milliseconds timeout,
                                                   std::shared_ptr<core::CancelToken> cancel) {
    // The handshake settles the session its answers belong to; it is made once, blocking.
    if (member(request, "method") == "initialize")
        co_return co_await Transport::request_async(std::move(request), timeout, std::move(cancel));
    const http::Headers caller = caller_headers();
    const std::int64_t id = member(request, "id").get<std::int64_t>();
    const auto deadline = core::deadline_after(timeout);
    const Peer peer = peer_of(caller);
    HTTPReply reply(id, peer, [&](const json& answer) { this->answer(answer, caller, deadline, cancel, true); });
    const http::HTTPResponse http_response =
        co_await post_async(request, caller, timeout, cancel, reading_into(reply));
    co_return response_of(reply, http_response);
}

void HTTPTransport::answer(const json& message, const http::Headers& caller,
                           std::chrono::steady_clock::time_point deadline,
                           const std::shared_ptr<core::CancelToken>& cancel, bool awaited) noexcept {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    try {
        if (!awaited) {
            post(message, caller, left, cancel);
            return;
        }
        // Sent beside an awaited call, which goes on reading its reply
        // meanwhile, and not waited for; the exchange owns all it reads.
        asio::co_spawn(core::Runtime::instance().io_executor(),
                       client_->send_async(message_request(message, caller, left), cancel), asio::detached);
    } catch (...) {
        // The server asked, the answer did not arrive: the call goes on and ends
        // with its response, its timeout or its cancellation.
    }
}

void HTTPTransport::notify(const json& notification, std::chrono::milliseconds timeout) {
    post(notification, caller_headers(), timeout, nullptr);
}

}  // namespace tovaline::mcp
