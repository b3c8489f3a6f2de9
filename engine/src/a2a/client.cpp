#include "tovaline/a2a/client.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "tovaline/a2a/wire.hpp"
#include "tovaline/core/message_text.hpp"
#include "tovaline/core/uuid.hpp"
#include "tovaline/http/endpoint.hpp"
#include "tovaline/http/http.hpp"
#include "tovaline/http/http_client.hpp"

namespace tovaline::a2a {

namespace {

// Largest bodies accepted from an agent: a card is small; a task carries its
// whole history and artifacts.
constexpr std::uint64_t kMaxCardBytes = 1024 * 1024;
constexpr std::uint64_t kMaxReplyBytes = 8 * 1024 * 1024;

// Longest per-request timeout: anything longer is this (a day), so the
// request's deadline cannot overflow.
constexpr std::int64_t kMaxTimeoutSeconds = 24 * 60 * 60;

[[noreturn]] void fail(const std::string& what, const std::string& detail) {
    throw std::runtime_error("A2A " + what + ": " + detail);
}

// The reply's JSON text, read with the engine's bounds on nesting.
json parse_reply(const std::string& body, const std::string& what) {
    try {
        return parse_json(body);
    } catch (const JSONTextError& error) {
        fail(what, std::string("the reply is not valid JSON: ") + error.what());
    }
}

// The server's own account of a failed request (a JSON-RPC error's message, or
// the body as it came), fit for a message.
std::string server_text(const std::string& body) {
    const json parsed = parse_json_or_discarded(body);
    const json& message = member(member(parsed, "error"), "message");
    return core::excerpt(message.is_string() ? message.get<std::string>() : body);
}

// The URL of the card's JSON-RPC interface: its main url when that speaks
// JSON-RPC, else the additional interface that does; empty when there is none.
std::string jsonrpc_url(const AgentCard& card) {
    if (card.preferred_transport == "JSONRPC") return card.url;
    const json& interfaces = member(card.raw, "additionalInterfaces");
    if (!interfaces.is_array()) return {};
    for (const json& interface : interfaces) {
        const json& transport = member(interface, "transport");
        const json& url = member(interface, "url");
        if (transport.is_string() && transport.get<std::string>() == "JSONRPC" && url.is_string())
            return url.get<std::string>();
    }
    return {};
}

void require_task_id(const std::string& task_id) {
    if (task_id.empty()) throw std::invalid_argument("A2A task_id must not be empty");
}

}  // namespace

A2AClient::A2AClient(std::string base_url) : base_url_(std::move(base_url)) {
    origin_ = http::url_origin(base_url_, "A2A base_url");
    if (base_url_.find_first_of("?#") != std::string::npos)
        throw std::invalid_argument("A2A base_url must not carry a query or a fragment");
}

void A2AClient::set_timeout(std::int64_t seconds) {
    timeout_seconds_.store(std::clamp<std::int64_t>(seconds, 0, kMaxTimeoutSeconds));
}

http::HTTPResponse A2AClient::exchange(http::HTTPRequest request, const std::string& what,
                                       const Cancel& cancel) const {
    // The HTTP layer reads a zero timeout as no limit at all; here it means no
    // time at all, so the request times out before anything is sent.
    const std::int64_t seconds = timeout_seconds_.load();
    if (seconds == 0) fail(what, "HTTP request timed out after 0 ms (the timeout is 0 s: nothing was sent)");
    request.timeout = std::chrono::seconds(seconds);
    // A client of its own per call: its connection closes when the call ends.
    const http::HTTPClient client;
    try {
        return client.send(request, cancel);
    } catch (const http::HTTPCancelled& stopped) {
        // Still a stop of the run, in the A2A client's words.
        throw core::RunStoppedError("A2A " + what + ": " + stopped.what(), stopped.reason());
    } catch (const http::HTTPError& error) {
        fail(what, error.what());
    }
}

AgentCard A2AClient::fetch_agent_card(bool force, const Cancel& cancel) {
    if (!force) {
        std::lock_guard lock(card_mutex_);
        if (card_) return *card_;
    }
    const std::string what = "agent card";
    http::HTTPRequest request;
    request.method = "GET";
    std::string base = base_url_;
    while (base.ends_with('/')) base.pop_back();
    request.url = base + kAgentCardPath;
    request.headers = {{"Accept", "application/json"}};
    request.max_response_bytes = kMaxCardBytes;
    const http::HTTPResponse response = exchange(request, what, cancel);
    if (!response.ok()) fail(what, "HTTP " + std::to_string(response.status) + ": " + server_text(response.body));
    AgentCard card = agent_card_from_json(parse_reply(response.body, what), "agent card");

    // Only the base URL's origin is ever spoken to: a card cannot point the
    // client at another host.
    std::string endpoint = jsonrpc_url(card);
    if (endpoint.empty()) fail(what, "the agent names no JSON-RPC endpoint");
    std::string endpoint_origin;
    try {
        endpoint_origin = http::url_origin(endpoint, "its JSON-RPC endpoint");
    } catch (const std::invalid_argument& error) {
        fail(what, error.what());
    }
    if (endpoint_origin != origin_)
        fail(what, "its JSON-RPC endpoint lies on another origin (" + core::printable(endpoint_origin) +
                       ") than the base URL (" + core::printable(origin_) + "); the card is refused");

    std::lock_guard lock(card_mutex_);
    card_ = card;
    endpoint_ = std::move(endpoint);
    return card;
}

std::string A2AClient::rpc_endpoint(const Cancel& cancel) {
    {
        std::lock_guard lock(card_mutex_);
        if (card_) return endpoint_;
    }
    fetch_agent_card(false, cancel);
    std::lock_guard lock(card_mutex_);
    return endpoint_;
}

json A2AClient::call(const std::string& method, json params, const Cancel& cancel) {
    const std::uint64_t id = next_request_id_.fetch_add(1);
    const json envelope = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    http::HTTPRequest request;
    request.url = rpc_endpoint(cancel);
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    request.body = envelope.dump();
    request.max_response_bytes = kMaxReplyBytes;
    const http::HTTPResponse response = exchange(request, method, cancel);
    if (!response.ok())
        fail(method, "HTTP " + std::to_string(response.status) + ": " + server_text(response.body));

    json reply = parse_reply(response.body, method);
    if (!reply.is_object() || member(reply, "jsonrpc") != "2.0")
        fail(method, "the reply is not a JSON-RPC 2.0 response");
    if (member(reply, "id") != id) fail(method, "the reply answers another request");
    if (const json& error = member(reply, "error"); !error.is_null()) {
        const json& code = member(error, "code");
        const json& message = member(error, "message");
        fail(method, "the agent reported an error: " +
                         core::excerpt(message.is_string() ? message.get<std::string>() : std::string("(no message)")) +
                         (code.is_number_integer() ? " (code " + std::to_string(code.get<std::int64_t>()) + ")" : ""));
    }
    if (!reply.contains("result")) fail(method, "the reply carries neither a result nor an error");
    return std::move(reply["result"]);
}

Task A2AClient::send_message_sync(const std::string& text, const std::string& task_id,
                                  const std::string& context_id, const Cancel& cancel) {
    Message sent;
    sent.message_id = core::new_uuid_v7();
    sent.role = Role::User;
    sent.parts.push_back(Part::text_part(text));
    if (!task_id.empty()) sent.task_id = task_id;
    if (!context_id.empty()) sent.context_id = context_id;

    const json result = call("message/send", {{"message", message_to_json(sent)}}, cancel);
    const json& kind = member(result, "kind");
    if (kind == "task") return task_from_json(result, "result");
    if (kind != "message") fail("message/send", "the result is neither a task nor a message");

    // A direct answer: no task to track, so the exchange is complete.
    Message reply = message_from_json(result, "result");
    Task task;
    task.id = reply.task_id.value_or(std::string());
    task.context_id = reply.context_id.value_or(std::string());
    task.status.state = TaskState::Completed;
    task.status.message = reply;
    task.history.push_back(std::move(sent));
    task.history.push_back(std::move(reply));
    return task;
}

Task A2AClient::get_task(const std::string& task_id, std::int32_t history_length, const Cancel& cancel) {
    require_task_id(task_id);
    if (history_length < 0) throw std::invalid_argument("A2A history_length must not be negative");
    json params = {{"id", task_id}};
    if (history_length > 0) params["historyLength"] = history_length;
    return task_from_json(call("tasks/get", std::move(params), cancel), "result");
}

Task A2AClient::cancel_task(const std::string& task_id, const Cancel& cancel) {
    require_task_id(task_id);
    return task_from_json(call("tasks/cancel", {{"id", task_id}}, cancel), "result");
}

}  // namespace tovaline::a2a
