#pragma once
// One tool of a remote MCP server, usable by a graph like any other engine tool.
// Made only by the MCP client from the server's tool catalogue; it shares the
// client's session, so it keeps working after the client object is gone.

#include <memory>
#include <string>

#include "tovaline/mcp/records.hpp"
#include "tovaline/model/tool.hpp"

namespace tovaline::mcp {

class Session;

class MCPTool : public model::Tool, public model::ContextualAsyncTool {
public:
    MCPTool(std::shared_ptr<Session> session, ToolDefinition definition);

    // Name, description (the title when there is none) and input schema.
    model::ChatTool get_definition() const override;
    std::string get_name() const override;

    // The text a graph receives (docs/mcp.md): the text content joined by line
    // breaks; "error: " before it when the server says the tool failed.
    std::string execute(const json& arguments) override;
    // The call waits for the server as a suspended coroutine, holding no
    // thread (the handshake of an HTTP session, made once, waits on a thread of
    // the runtime's blocking-call pool); with a context, the run's cancel token
    // ends the wait.
    asio::awaitable<std::string> execute_async(const json& arguments) override;
    asio::awaitable<std::string> execute_with_context(const json& arguments,
                                                      model::ToolExecutionContext context) override;

    // The whole result. A null `cancel` means the current run's token, if any.
    CallToolResult execute_result(const json& arguments, std::shared_ptr<core::CancelToken> cancel = nullptr);

    // The tool as the server described it; lives as long as the tool.
    const ToolDefinition& get_mcp_definition() const noexcept { return definition_; }

private:
    std::shared_ptr<Session> session_;
    ToolDefinition definition_;
};

}  // namespace tovaline::mcp
