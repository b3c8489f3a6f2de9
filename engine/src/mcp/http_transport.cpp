#include "http_transport.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "http_reply.hpp"
#include "protocol.hpp"
#include "tovaline/core/runtime.hpp"
#include "tovaline/core/cancelled_exception.hpp"
#include "tovaline/core/message_text.hpp"
#include "tovaline/core/redact.hpp"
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

HttpTransport::HttpTransport(std::string url, MCPClientConfig config)
    : Transport("MCP server " + core::quote(without_query(url))), url_(std::move(url)), config_(std::move(config)) {
    http::check_endpoint(url_, true, "MCP server URL");
    for (const auto& [name, value] : config_.headers) http::check_header_field(name, value, "MCP client header");
}

HttpTransport::~HttpTransport() {
    // Sent from the runtime's pool: the last owner may hold the interpreter lock,
    // which an in-process server needs to answer. Skipped once the runtime stops.
    // The server ends an idle session by itself: a DELETE that fails, or cannot
    // be sent, needs no report.
    core::Runtime& runtime = core::Runtime::instance();
    if (!has_session() || runtime.stopped()) return;
    try {
        asio::post(runtime.blocking_calls().get(), [client = client_, request = make_request("DELETE", kCloseTimeout)] {
            try {
                client->send(request);
            } catch (...) {
            }
        });
    } catch (...) {
    }
}

bool HttpTransport::has_session() const {
    std::lock_guard lock(mutex_);
    return !session_id_.empty();
}

void HttpTransport::set_protocol_version(const std::string& version) {
    std::lock_guard lock(mutex_);
    protocol_version_ = version;
}

http::HttpRequest HttpTransport::make_request(std::string method, std::chrono::milliseconds timeout) const {
    http::HttpRequest request;
    request.method = std::move(method);
    request.url = url_;
    request.timeout = timeout;
    request.headers = config_.headers;
    if (config_.dynamic_headers) {
        for (auto& header : config_.dynamic_headers()) request.headers.push_back(std::move(header));
    }
    std::lock_guard lock(mutex_);
    if (!session_id_.empty()) request.headers.emplace_back("Mcp-Session-Id", session_id_);
    if (!protocol_version_.empty()) request.headers.emplace_back("MCP-Protocol-Version", protocol_version_);
    return request;
}

http::HttpResponse HttpTransport::post(const json& message, std::chrono::milliseconds timeout,
                                       const std::shared_ptr<core::CancelToken>& cancel,
                                       const http::HttpClient::BodySink* sink) {
    http::HttpRequest request = make_request("POST", timeout);
    request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("Accept", "application/json, text/event-stream");
    request.body = to_text(message);
    request.max_response_bytes = kMaxReplyBytes;
    try {
        return sink ? client_->stream(request, *sink, cancel) : client_->send(request, cancel);
    } catch (const http::HttpError& error) {
        if (error.kind() == http::HttpError::Kind::cancelled || (cancel && cancel->is_cancelled()))
            throw_unanswered(member(message, "method").get<std::string>(), true, timeout);
        if (error.kind() == http::HttpError::Kind::timeout)
            throw_unanswered(member(message, "method").get<std::string>(), false, timeout);
        throw MCPError(server() + ": " + error.what());
    }
}

void HttpTransport::fail(const http::HttpResponse& response, bool had_session) const {
    if (response.status == 404 && had_session) throw MCPError(server() + ": the session has ended (HTTP 404)");
    std::string text = response.body;
    for (const auto& [name, value] : config_.headers) text = core::redact_secret(std::move(text), value);
    std::string message = server() + ": HTTP " + std::to_string(response.status);
    if (!text.empty()) message += ": " + core::excerpt(text);
    throw MCPError(message);
}

void HttpTransport::remember_session(const http::HttpResponse& response) {
    const auto id = response.header("Mcp-Session-Id");
    if (!id) return;
    if (!valid_session_id(*id)) throw MCPError(server() + ": malformed reply: the session id is not visible ASCII");
    std::lock_guard lock(mutex_);
    session_id_ = *id;
}

json HttpTransport::request(const json& request, std::chrono::milliseconds timeout,
                            const std::shared_ptr<core::CancelToken>& cancel) {
    const bool had_session = has_session();
    const std::int64_t id = member(request, "id").get<std::int64_t>();
    HttpReply reply(id, server());
    // Reading stops at the response, except for the handshake, whose headers
    // carry the session id.
    const bool stop_at_response = member(request, "method") != "initialize";
    struct ResponseArrived {};
    const http::HttpClient::BodySink sink = [&](std::string_view bytes) {
        reply.feed(bytes);
        if (stop_at_response && reply.has_response()) throw ResponseArrived{};
    };
    json response;
    try {
        const http::HttpResponse http_response = post(request, timeout, cancel, &sink);
        if (!http_response.ok()) fail(http_response, had_session);
        remember_session(http_response);
        response = reply.finish(http_response.header("Content-Type").value_or(""));
    } catch (const ResponseArrived&) {
        response = reply.finish("text/event-stream");
    }
    answer(reply.answers(), timeout);
    return response;
}

void HttpTransport::answer(const std::vector<json>& answers, std::chrono::milliseconds timeout) {
    for (const json& message : answers) {
        try {
            post(message, timeout, nullptr);
        } catch (const std::exception&) {
            // The server asked, the answer did not arrive: its business, not this request's.
        }
    }
}

void HttpTransport::notify(const json& notification, std::chrono::milliseconds timeout) {
    const bool had_session = has_session();
    const http::HttpResponse response = post(notification, timeout, nullptr);
    if (!response.ok()) fail(response, had_session);
}

}  // namespace tovaline::mcp
