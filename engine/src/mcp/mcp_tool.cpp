/*
 * Adapts one tool that a server listed to the model's tool interface. Its definition becomes a
 * ChatTool, and each execution sends a tools/call through the shared session. The result is read
 * with the session's peer, so server text is redacted, and is then flattened to plain text. The
 * blocking and awaitable paths build the same params, name plus arguments.
 */
#include "tovaline/mcp/mcp_tool.hpp"

#include <utility>

#include "protocol.hpp"
#include "session.hpp"

namespace tovaline::mcp {

MCPTool::MCPTool(std::shared_ptr<Session> session, ToolDefinition definition)
    : session_(std::move(session)), definition_(std::move(definition)) {}

model::ChatTool MCPTool::get_definition() const {
    model::ChatTool tool;
    tool.name = definition_.name;
    // An empty description falls back to the title, which may itself be empty.
    tool.description = definition_.description.empty() ? definition_.title : definition_.description;
    // read_tool lets inputSchema be only null or an object, so a tool without one is offered as
    // taking any object.
    tool.parameters = definition_.input_schema.is_null() ? json{{"type", "object"}} : definition_.input_schema;
    return tool;
}

std::string MCPTool::get_name() const { return definition_.name; }

CallToolResult MCPTool::execute_result(const json& arguments, std::shared_ptr<core::CancelToken> cancel) {
    json result = session_->call("tools/call", {{"name", definition_.name}, {"arguments", arguments}}, std::move(cancel));
    return read_call_tool_result(result, session_->peer());
}

std::string MCPTool::execute(const json& arguments) { return result_text(execute_result(arguments)); }

asio::awaitable<std::string> MCPTool::execute_async(const json& arguments) {
    return execute_with_context(arguments, model::ToolExecutionContext{});
}

asio::awaitable<std::string> MCPTool::execute_with_context(const json& arguments, model::ToolExecutionContext context) {
    // Named, not built in the co_await expression: g++ 12 cannot build an
    // initializer list there.
    json params = {{"name", definition_.name}, {"arguments", arguments}};
    const json result = co_await session_->call_async("tools/call", std::move(params), std::move(context.cancel_token));
    co_return result_text(read_call_tool_result(result, session_->peer()));
}

}  // namespace tovaline::mcp
