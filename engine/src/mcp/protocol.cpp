/*
 * Builds and classifies JSON-RPC messages, reads a server's results into records, and turns its
 * errors into MCPError. Results go through a RecordReader that lets unknown members pass, reads
 * null as absent, and reports every fault as a malformed reply naming the server. Text the server
 * chose is passed through the Peer before it lands in a message. salvage_id reads a message's id
 * from text that may not parse as a whole.
 */
#include "protocol.hpp"

#include <utility>

#include "tovaline/core/message_text.hpp"
#include "tovaline/core/record_reader.hpp"
#include "tovaline/mcp/errors.hpp"

namespace tovaline::mcp {

namespace {

// Every reply fault ends here, so each message reads "<server>: malformed reply: <what>".
[[noreturn]] void malformed(const std::string& server, std::string_view what) {
    throw MCPError(server + ": malformed reply: " + std::string(what));
}

// Only these three shapes get their own words; any other expected shape is reported as "a string".
std::string_view type_named(core::JSONShape shape) {
    switch (shape) {
        case core::JSONShape::object: return "an object";
        case core::JSONShape::array: return "an array";
        case core::JSONShape::boolean: return "a boolean";
        default: return "a string";
    }
}

// A reply's members are all optional unless its reader says otherwise: null reads
// as absent, unknown members pass. A fault names the member under its record
// ("tool.title"), or alone when the record is the result itself.
[[noreturn]] void refuse_member(const std::string& server, const core::ReadFault& fault) {
    // An empty where means the result itself is not an object.
    if (fault.kind == core::ReadFault::Kind::not_an_object) {
        malformed(server, fault.where.empty() ? "the result is not an object"
                                              : "a " + std::string(fault.where) + " is not an object");
    }
    // A fault on member "title" under where "tool" reads "tool.title is not a string".
    std::string at(fault.name);
    if (!fault.where.empty()) at = std::string(fault.where) + "." + at;
    malformed(server, at + " is not " + std::string(type_named(fault.expected)));
}

// The fail callback holds server by reference, so the Peer must outlive the reader; each reader
// here lives within the call that received it.
core::RecordReader reader_of(const json& object, std::string where, const Peer& server) {
    return core::RecordReader(object, std::move(where),
                              {.refuse_unknown = false,
                               .null_is_absent = true,
                               .fail = [&server](const core::ReadFault& fault) {
                                   refuse_member(server.name(), fault);
                               }});
}

// Absent and null both read as "", so callers treat an empty string the same as a missing one.
std::string text(core::RecordReader& reader, std::string_view name) { return reader.optional_string(name).value_or(""); }

json any(core::RecordReader& reader, std::string_view name) { return reader.optional_value(name).value_or(json()); }

ToolDefinition read_tool(const json& tool, const Peer& server) {
    core::RecordReader reader = reader_of(tool, "tool", server);
    ToolDefinition definition;
    definition.name = text(reader, "name");
    // Absent, null and empty names are all refused here.
    if (definition.name.empty()) malformed(server.name(), "a tool has no name");
    // A name is handed on to models and matched against their calls, and shown
    // in logs: a NUL would cut it short in C APIs, a line break or an escape
    // sequence would forge or garble what it lands in.
    if (core::holds_control_character(definition.name))
        malformed(server.name(), "a tool name holds a control character: " + server.quote(definition.name));
    definition.title = text(reader, "title");
    definition.description = text(reader, "description");
    definition.icons = any(reader, "icons");
    definition.input_schema = any(reader, "inputSchema");
    // The model is told the arguments' schema, which describes an object of named arguments.
    if (!definition.input_schema.is_null() && !definition.input_schema.is_object())
        malformed(server.name(), "the inputSchema of tool " + server.quote(definition.name) + " is not an object");
    definition.output_schema = any(reader, "outputSchema");
    definition.annotations = any(reader, "annotations");
    definition.execution = any(reader, "execution");
    definition.meta = any(reader, "_meta");
    // raw keeps the whole tool object, including members not copied above.
    definition.raw = tool;
    return definition;
}

}  // namespace

// An indent of -1 gives compact text, and invalid UTF-8 in strings is replaced instead of
// throwing, so serializing never fails on bad bytes.
std::string to_text(const json& message) { return message.dump(-1, ' ', false, json::error_handler_t::replace); }

json make_request(std::int64_t id, std::string_view method, json params) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

// A null params is left out of the message, not sent as null.
json make_notification(std::string_view method, json params) {
    json message{{"jsonrpc", "2.0"}, {"method", method}};
    if (!params.is_null()) message["params"] = std::move(params);
    return message;
}

// An object with a string method is a request if it has an id, else a notification. Without a
// method it is a response only with an id and a result or error. So {"id":1} alone is invalid.
MessageKind kind_of(const json& message) {
    if (!message.is_object()) return MessageKind::invalid;
    const bool has_id = message.contains("id");
    if (message.contains("method")) {
        if (!member(message, "method").is_string()) return MessageKind::invalid;
        return has_id ? MessageKind::request : MessageKind::notification;
    }
    if (has_id && (message.contains("result") || message.contains("error"))) return MessageKind::response;
    return MessageKind::invalid;
}

// Only integer ids count; a string id gives nullopt.
std::optional<std::int64_t> response_id(const json& message) {
    const json& id = member(message, "id");
    if (id.is_number_integer()) return id.get<std::int64_t>();
    return std::nullopt;
}

std::string missing_outcome(std::int64_t id) {
    return "the response to request " + std::to_string(id) + " holds neither a result nor an error";
}

// ping is answered with an empty result and every other method with -32601; the id is echoed as
// the request gave it.
json answer_server_request(const json& request) {
    json answer{{"jsonrpc", "2.0"}, {"id", member(request, "id")}};
    if (member(request, "method") == "ping") {
        answer["result"] = json::object();
    } else {
        answer["error"] = {{"code", -32601}, {"message", "Method not found"}};
    }
    return answer;
}

// An error wins over any result. Code 5 and message "bad" give "<server>: error 5: bad"; a code
// that is not an integer, or a message that is not a string, is left out.
json result_of(json response, const Peer& server) {
    const json& error = member(response, "error");
    if (!error.is_null()) {
        const json& code = member(error, "code");
        const json& message = member(error, "message");
        std::string text = server.name() + ": error";
        if (code.is_number_integer()) text.append(" ").append(std::to_string(code.get<std::int64_t>()));
        if (message.is_string()) text += ": " + server.excerpt(message.get<std::string>());
        throw MCPError(text);
    }
    if (!member(response, "result").is_object()) malformed(server.name(), "the result is not an object");
    // The response is taken by value so its result can be moved out.
    return std::move(response["result"]);
}

json parse_message(std::string_view text, const std::string& server) {
    try {
        return parse_json(text);
    } catch (const JSONTextError& error) {
        malformed(server, error.what());
    }
}

namespace {

constexpr std::string_view kWhiteSpace = " \t\r\n";

}  // namespace

// True only when the first non-whitespace character is '{'; empty or all-whitespace text gives
// false.
bool begins_like_message(std::string_view text) noexcept {
    const auto first = text.find_first_not_of(kWhiteSpace);
    return first != std::string_view::npos && text[first] == '{';
}

// Scans while tracking the depth of braces and brackets and skipping strings. It takes the first
// "id" member name at depth 1 that is followed by a colon, and reads its value up to the next
// comma or closing brace. For the cut text {"jsonrpc":"2.0","id":7,"result":{ the value is "7",
// which gives 7. An "id" inside result sits at depth 2 and is skipped.
std::optional<std::int64_t> salvage_id(std::string_view text) {
    if (!begins_like_message(text)) return std::nullopt;
    std::size_t depth = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            // Depth is never taken below zero, so stray closers do not wrap it.
            if (depth > 0) --depth;
        } else if (c == '"') {
            const std::size_t start = at + 1;
            for (++at; at < text.size() && text[at] != '"'; ++at) {
                // A backslash skips the next character, so \" does not end the string.
                if (text[at] == '\\') ++at;
            }
            // An unterminated string gives up.
            if (at >= text.size()) return std::nullopt;
            // A string followed by a colon is a member name; at depth 1, of the message itself.
            if (depth != 1 || text.substr(start, at - start) != "id") continue;
            const auto colon = text.find_first_not_of(kWhiteSpace, at + 1);
            if (colon == std::string_view::npos || text[colon] != ':') continue;
            const auto value = text.find_first_not_of(kWhiteSpace, colon + 1);
            if (value == std::string_view::npos) return std::nullopt;
            // With no comma or brace after it, the value runs to the end of the text.
            const auto value_end = text.find_first_of(",}", value);
            // The value is wrapped as an id member so response_id decides; anything that does not
            // parse to an integer gives nullopt.
            return response_id({{"id", parse_json_or_discarded(text.substr(value, value_end - value))}});
        }
    }
    return std::nullopt;
}

InitializeResult read_initialize_result(const json& result, const Peer& server) {
    // Two readers on the same object: faults on the objects are named alone, while faults on the
    // texts appear under "initialize result".
    core::RecordReader reader = reader_of(result, "", server);
    // Its texts are named under the record in faults, its objects alone.
    core::RecordReader texts = reader.nested(result, "initialize result");
    InitializeResult out;
    out.protocol_version = text(texts, "protocolVersion");
    // Absent, null and empty versions are all refused.
    if (out.protocol_version.empty()) malformed(server.name(), "the initialize result names no protocol version");
    // capabilities and serverInfo keep their defaults when absent or null.
    if (const json* capabilities = reader.optional_object("capabilities")) out.capabilities = *capabilities;
    if (const json* info = reader.optional_object("serverInfo")) out.server_info = *info;
    out.instructions = text(texts, "instructions");
    out.raw = result;
    return out;
}

ListToolsPage read_list_tools_page(const json& result, const Peer& server) {
    core::RecordReader reader = reader_of(result, "", server);
    ListToolsPage page;
    // tools is read with array rather than an optional_ read. Each entry goes through read_tool,
    // so one bad tool fails the whole page.
    const json& tools = reader.array("tools");
    page.tools.reserve(tools.size());
    for (const json& tool : tools) page.tools.push_back(read_tool(tool, server));
    page.next_cursor = reader.optional_string("nextCursor");
    page.meta = any(reader, "_meta");
    page.raw = result;
    return page;
}

CallToolResult read_call_tool_result(const json& result, const Peer& server) {
    core::RecordReader reader = reader_of(result, "", server);
    CallToolResult out;
    if (const json* content = reader.optional_array("content")) out.content = *content;
    out.structured_content = any(reader, "structuredContent");
    // A missing or null isError means the call succeeded.
    out.is_error = reader.optional_boolean("isError").value_or(false);
    if (std::optional<json> meta = reader.optional_value("_meta")) out.meta = std::move(*meta);
    out.raw = result;
    return out;
}

// Text items are joined by newlines and any other item is written as JSON. So a text "a" followed
// by an image gives "a\n{...}". An error result is prefixed with "error: ".
std::string result_text(const CallToolResult& result) {
    std::string text;
    bool first = true;
    for (const json& item : result.content) {
        if (!first) text += '\n';
        first = false;
        const json& item_text = member(item, "text");
        if (member(item, "type") == "text" && item_text.is_string()) {
            text += item_text.get_ref<const std::string&>();
        } else {
            text += to_text(item);
        }
    }
    // first still being true means content had no items; only then is structuredContent used.
    if (first && !result.structured_content.is_null()) {
        text = to_text(result.structured_content);
    }
    return result.is_error ? "error: " + text : text;
}

}  // namespace tovaline::mcp
