// Reading the server's messages: every malformed shape fails with MCPError, and
// the text a graph receives from a tool result.
#include "../src/mcp/protocol.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tovaline/mcp/errors.hpp"

using namespace tovaline;
using namespace tovaline::mcp;

namespace {

const Peer kServer("MCP server 'test'");

std::string failure_of(void (*read)(const json&), const char* text) {
    try {
        read(json::parse(text));
    } catch (const MCPError& error) {
        return error.what();
    }
    return "no error";
}

TEST(MCPProtocol, MalformedResultsAreRefused) {
    const auto list = [](const json& v) { read_list_tools_page(v, kServer); };
    const auto call = [](const json& v) { read_call_tool_result(v, kServer); };
    const auto init = [](const json& v) { read_initialize_result(v, kServer); };
    struct Case {
        void (*read)(const json&);
        const char* text;
        const char* expected;
    } cases[] = {
        {list, R"({})", "tools is not an array"},
        {list, R"({"tools": null})", "tools is not an array"},
        {list, R"({"tools": [{"description": "x"}]})", "a tool has no name"},
        {list, R"({"tools": [{"name": null}]})", "a tool has no name"},
        {list, R"({"tools": [1]})", "a tool is not an object"},
        {list, R"({"tools": [{"name": 5}]})", "tool.name is not a string"},
        {list, R"({"tools": [{"name": "t", "description": []}]})", "tool.description is not a string"},
        {list, R"({"tools": [], "nextCursor": 3})", "nextCursor is not a string"},
        {call, R"({"content": {}})", "content is not an array"},
        {call, R"({"content": [], "isError": "yes"})", "isError is not a boolean"},
        {init, R"({"capabilities": {}})", "the initialize result names no protocol version"},
        {init, R"({"protocolVersion": 2025})", "initialize result.protocolVersion is not a string"},
        {init, R"({"protocolVersion": "2025-11-25", "instructions": {}})", "initialize result.instructions is not a string"},
        {init, R"({"protocolVersion": "2025-11-25", "capabilities": 1})", "capabilities is not an object"},
        {init, R"({"protocolVersion": "2025-11-25", "serverInfo": []})", "serverInfo is not an object"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure_of(c.read, c.text), kServer.name() + ": malformed reply: " + c.expected) << c.text;
}

// Members a server leaves null or adds read as absent: later protocol versions add them.
TEST(MCPProtocol, NullAndUnknownMembersReadAsAbsent) {
    const ListToolsPage page = read_list_tools_page(json::parse(R"({"tools": [{"name": "t", "title": null,
        "inputSchema": null, "future": 1}], "nextCursor": null, "extra": true})"), kServer);
    ASSERT_EQ(page.tools.size(), 1u);
    EXPECT_EQ(page.tools[0].title, "");
    EXPECT_TRUE(page.tools[0].input_schema.is_null());
    EXPECT_EQ(page.next_cursor, std::nullopt);
    const CallToolResult call = read_call_tool_result(json::parse(R"({"content": null, "isError": null, "_meta": null})"), kServer);
    EXPECT_TRUE(call.content.empty());
    EXPECT_FALSE(call.is_error);
    EXPECT_EQ(call.meta, json::object());
    const InitializeResult init = read_initialize_result(
        json::parse(R"({"protocolVersion": "v", "capabilities": null, "serverInfo": null, "instructions": null})"), kServer);
    EXPECT_EQ(init.instructions, "");
    EXPECT_EQ(init.server_info, json::object());
    EXPECT_EQ(init.capabilities, json::object());
}

TEST(MCPProtocol, ErrorResponsesCarryTheServersCodeAndMessage) {
    const json response = json::parse(R"({"jsonrpc": "2.0", "id": 1, "error": {"code": -32601, "message": "no\nsuch"}})");
    try {
        result_of(response, kServer);
        FAIL() << "no error";
    } catch (const MCPError& error) {
        EXPECT_STREQ(error.what(), "MCP server 'test': error -32601: no such");
    }
    EXPECT_THROW(result_of(json::parse(R"({"id": 1, "result": []})"), kServer), MCPError);
    EXPECT_EQ(result_of(json::parse(R"({"id": 1, "result": {"a": 1}})"), kServer), json({{"a", 1}}));
}

TEST(MCPProtocol, MessageKinds) {
    EXPECT_EQ(kind_of(json::parse(R"({"id": 1, "result": {}})")), MessageKind::response);
    EXPECT_EQ(kind_of(json::parse(R"({"id": 1, "error": {}})")), MessageKind::response);
    EXPECT_EQ(kind_of(json::parse(R"({"id": "a", "method": "ping"})")), MessageKind::request);
    EXPECT_EQ(kind_of(json::parse(R"({"method": "notifications/progress"})")), MessageKind::notification);
    EXPECT_EQ(kind_of(json::parse(R"({"method": 3})")), MessageKind::invalid);
    EXPECT_EQ(kind_of(json::parse(R"([1])")), MessageKind::invalid);
    EXPECT_EQ(response_id(json::parse(R"({"id": "7", "result": {}})")), std::nullopt);
}

TEST(MCPProtocol, ServerRequestsAreAnswered) {
    EXPECT_EQ(answer_server_request(json::parse(R"({"id": "p", "method": "ping"})")),
              json::parse(R"({"jsonrpc": "2.0", "id": "p", "result": {}})"));
    EXPECT_EQ(answer_server_request(json::parse(R"({"id": 4, "method": "sampling/createMessage"})")),
              json::parse(R"({"jsonrpc": "2.0", "id": 4, "error": {"code": -32601, "message": "Method not found"}})"));
}

TEST(MCPProtocol, ResultText) {
    const auto text_of = [](const char* result) { return result_text(read_call_tool_result(json::parse(result), kServer)); };
    EXPECT_EQ(text_of(R"({"content": [{"type": "text", "text": "a"}, {"type": "text", "text": "b"}]})"), "a\nb");
    EXPECT_EQ(text_of(R"({"content": [{"type": "image", "data": "AA"}]})"), R"({"type":"image","data":"AA"})");
    EXPECT_EQ(text_of(R"({"content": [], "structuredContent": {"n": 1}})"), R"({"n":1})");
    EXPECT_EQ(text_of(R"({"content": [{"type": "text", "text": "bad"}], "isError": true})"), "error: bad");
    EXPECT_EQ(text_of(R"({})"), "");
}

TEST(MCPProtocol, DeepMessagesAreRefused) {
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    EXPECT_THROW(parse_message(deep, kServer.name()), MCPError);
    EXPECT_THROW(parse_message("{not json", kServer.name()), MCPError);
}

}  // namespace
