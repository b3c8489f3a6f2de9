#include "http_transport.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "protocol.hpp"
#include "tovaline/core/cancelled_exception.hpp"
#include "tovaline/core/message_text.hpp"
#include "tovaline/core/redact.hpp"
#include "tovaline/http/endpoint.hpp"
#include "tovaline/http/sse.hpp"
#include "tovaline/mcp/errors.hpp"

namespace tovaline::mcp {

namespace {

// How long the session's DELETE may take when the client goes.
constexpr std::chrono::milliseconds kCloseTimeout{1000};

// The URL without its query or fragment, which may carry credentials.
std::string without_query(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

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
    if (!has_session()) return;
    try {
        client_.send(make_request("DELETE", kCloseTimeout));
    } catch (...) {
        // The server ends an idle session by itself; nothing to report here.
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
                                       const std::shared_ptr<core::CancelToken>& cancel) {
    http::HttpRequest request = make_request("POST", timeout);
    request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("Accept", "application/json, text/event-stream");
    request.body = to_text(message);
    request.max_response_bytes = kMaxMessageBytes;
    try {
        return client_.send(request, cancel);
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
    if (!text.empty()) message += ": " + core::shortened(text);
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
    const http::HttpResponse response = post(request, timeout, cancel);
    if (!response.ok()) fail(response, had_session);
    remember_session(response);
    const std::int64_t id = member(request, "id").get<std::int64_t>();
    const std::string type = lower(response.header("Content-Type").value_or(""));
    if (type.starts_with("text/event-stream")) return read_stream(response.body, id, timeout);
    if (!type.starts_with("application/json"))
        throw MCPError(server() + ": malformed reply: unexpected content type " + core::quote(type));
    json message = parse_message(response.body, server());
    if (kind_of(message) != MessageKind::response || response_id(message) != id)
        throw MCPError(server() + ": malformed reply: not the response to request " + std::to_string(id));
    return message;
}

json HttpTransport::read_stream(const std::string& body, std::int64_t id, std::chrono::milliseconds timeout) {
    std::optional<json> response;
    std::vector<json> answers;
    http::SseParser parser(kMaxMessageBytes, [&](const http::SseEvent& event) {
        if (event.data.empty()) return;  // a priming event that only carries an id
        json message = parse_message(event.data, server());
        switch (kind_of(message)) {
            case MessageKind::response:
                if (!response && response_id(message) == id) response = std::move(message);
                break;
            case MessageKind::request:
                answers.push_back(answer_server_request(message));
                break;
            default:
                break;
        }
    });
    try {
        parser.feed(body);
        parser.finish();
    } catch (const std::length_error& error) {
        throw MCPError(server() + ": malformed reply: " + error.what());
    }
    for (const json& answer : answers) {
        try {
            post(answer, timeout, nullptr);
        } catch (const std::exception&) {
            // The server asked, the answer did not arrive: its business, not this request's.
        }
    }
    if (!response) throw MCPError(server() + ": the event stream ended without the response to request " +
                                  std::to_string(id));
    return std::move(*response);
}

void HttpTransport::notify(const json& notification, std::chrono::milliseconds timeout) {
    const bool had_session = has_session();
    const http::HttpResponse response = post(notification, timeout, nullptr);
    if (!response.ok()) fail(response, had_session);
}

}  // namespace tovaline::mcp
