#pragma once
// The JSON-RPC 2.0 messages of an MCP session and how the records are read out
// of the server's results. Every reader checks the shape it relies on and fails
// with MCPError naming the server; nothing the server sent can crash the client.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tovaline/core/json.hpp"
#include "tovaline/mcp/records.hpp"
#include "peer.hpp"

namespace tovaline::mcp {

// The version the client offers, newest first, and the older ones it accepts
// when the server answers with one of them.
inline constexpr std::array<std::string_view, 4> kProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                                      "2024-11-05"};

// Longest message: a line of the stdio transport, an event-stream line, a JSON body.
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;
// Longest HTTP reply: an event stream may carry other messages before the response.
inline constexpr std::size_t kMaxReplyBytes = 4 * kMaxMessageBytes;

// The message as one line of text (no line breaks inside; invalid UTF-8 replaced).
std::string to_text(const json& message);

json make_request(std::int64_t id, std::string_view method, json params);
json make_notification(std::string_view method, json params);

// What a message from the server is.
enum class MessageKind { response, request, notification, invalid };
MessageKind kind_of(const json& message);

// The id of a response as the client numbers its requests; nullopt for any
// other id (which then answers nothing the client asked).
std::optional<std::int64_t> response_id(const json& message);

// Why a message that names request `id` but is neither a request nor a
// notification is no response: it holds neither a result nor an error.
std::string missing_outcome(std::int64_t id);

// The client's answer to a request the server sent: an empty result to
// "ping", "Method not found" to everything else (the client offers no
// capabilities the server could call).
json answer_server_request(const json& request);

// The result of a response; MCPError with the server's code and message when it
// carries an error instead. `server` names the server in messages and keeps the
// credentials it was sent out of what they quote, here and in the readers below.
json result_of(json response, const Peer& server);

// Parses one message of outside text; MCPError when it is not JSON or nests too deeply.
json parse_message(std::string_view text, const std::string& server);

// Whether text that did not parse was meant as a message: its first character
// that is not white space opens an object. Anything else is a stray line.
bool begins_like_message(std::string_view text) noexcept;

// The integer id at the top level of a message that did not parse (it holds a
// lone surrogate escape, say), read by a scan that follows only strings and
// nesting; nullopt when none can be read.
std::optional<std::int64_t> salvage_id(std::string_view text);

InitializeResult read_initialize_result(const json& result, const Peer& server);
ListToolsPage read_list_tools_page(const json& result, const Peer& server);
CallToolResult read_call_tool_result(const json& result, const Peer& server);

// What a graph receives from a tool call: the text items of the content joined
// by line breaks, any other item as its JSON text; the structured content's JSON
// text when there is no content; "error: " before it when the tool failed.
std::string result_text(const CallToolResult& result);

}  // namespace tovaline::mcp
