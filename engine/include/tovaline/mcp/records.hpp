#pragma once
// What an MCP client is configured with and what it hands back: the server's
// answer to the handshake, its tool definitions one page at a time, and the
// outcome of a tool call. The records keep the server's message whole in `raw`
// besides the fields the engine reads out of it.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tovaline/core/json.hpp"
#include "tovaline/http/http.hpp"

namespace tovaline::mcp {

// Options of a client of the HTTP transport (the stdio transport uses the
// default request timeout).
struct MCPClientConfig {
    // Longest wait for the answer to one request.
    std::chrono::milliseconds request_timeout{30'000};
    // Sent with every request, for credentials that need no refresh.
    http::Headers headers;
    // Asked before every request for headers whose values change (a token that
    // is refreshed); empty when there are none.
    std::function<http::Headers()> dynamic_headers;
};

// The server's answer to `initialize`.
struct InitializeResult {
    std::string protocol_version;
    json capabilities = json::object();
    json server_info = json::object();
    std::string instructions;
    json raw = json::object();
};

// One tool as the server describes it. A member the server left out reads as
// an empty string or null.
struct ToolDefinition {
    std::string name;
    std::string title;
    std::string description;
    json icons;
    json input_schema;
    json output_schema;
    json annotations;
    json execution;
    json meta;
    json raw = json::object();
};

// One page of the server's tool catalogue.
struct ListToolsPage {
    std::vector<ToolDefinition> tools;
    std::optional<std::string> next_cursor;
    json meta;
    json raw = json::object();
};

// The outcome of one tool call. A tool that failed says so in `is_error`: that
// is data for the caller, not an exception.
struct CallToolResult {
    json content = json::array();
    json structured_content;
    bool is_error = false;
    json meta = json::object();
    json raw = json::object();
};

}  // namespace tovaline::mcp
