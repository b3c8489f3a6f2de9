#pragma once
// A client for one remote agent over the Agent-to-Agent protocol (0.3.0):
// discovery through the agent card, then JSON-RPC 2.0 over HTTP POST to the
// endpoint the card names.
//
// The client only ever talks to the origin (scheme, host and port) of the base
// URL it was built with: a card whose JSON-RPC endpoint lies elsewhere is
// refused, so an agent card cannot send the client to another host. Each call
// opens its own connection and is bounded by the per-request timeout; replies
// are bounded in size and nesting. Any number of threads may share a client.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tovaline/a2a/records.hpp"
#include "tovaline/core/json.hpp"

namespace tovaline::core {
class CancelToken;
}

namespace tovaline::http {
struct HTTPRequest;
struct HTTPResponse;
}  // namespace tovaline::http

namespace tovaline::a2a {

// Where an agent serves its card, below its base URL.
inline constexpr const char* kAgentCardPath = "/.well-known/agent-card.json";

class A2AClient {
public:
    using Cancel = std::shared_ptr<core::CancelToken>;

    // `base_url` is the agent's address, http:// or https:// (std::invalid_argument
    // for anything else, or for a URL with user information, a query or a fragment).
    explicit A2AClient(std::string base_url);

    const std::string& base_url() const noexcept { return base_url_; }

    // Per-request timeout in whole seconds, a day at most. Zero or less makes
    // every request fail at once as timed out, before anything is sent. Safe
    // while other threads' calls are in flight (they keep theirs).
    void set_timeout(std::int64_t seconds);

    // The agent card: fetched on the first call and kept, fetched again when
    // `force` is set. Every other call fetches it first when none is kept, for
    // the endpoint it names.
    AgentCard fetch_agent_card(bool force = false, const Cancel& cancel = nullptr);

    // message/send with one text part, continuing `task_id` / `context_id` when
    // they are not empty. An agent that answers with a message rather than a
    // task gives a completed Task without an id whose history is the message
    // sent and the reply.
    Task send_message_sync(const std::string& text, const std::string& task_id, const std::string& context_id,
                           const Cancel& cancel = nullptr);

    // tasks/get; a history length of 0 leaves the length to the agent (the whole
    // history, as agents do), a negative one is std::invalid_argument.
    Task get_task(const std::string& task_id, std::int32_t history_length, const Cancel& cancel = nullptr);

    // tasks/cancel: the task as the agent reports it after the request.
    Task cancel_task(const std::string& task_id, const Cancel& cancel = nullptr);

private:
    // Sends `request` with the current timeout.
    http::HTTPResponse exchange(http::HTTPRequest request, const std::string& what, const Cancel& cancel) const;
    std::string rpc_endpoint(const Cancel& cancel);
    json call(const std::string& method, json params, const Cancel& cancel);

    std::string base_url_;
    std::string origin_;
    std::atomic<std::int64_t> timeout_seconds_{30};
    std::atomic<std::uint64_t> next_request_id_{1};

    // The kept card and the endpoint it names. Never held across a request.
    std::mutex card_mutex_;
    std::optional<AgentCard> card_;
    std::string endpoint_;
};

}  // namespace tovaline::a2a
