#pragma once
// A client of one MCP server, over Streamable HTTP or over the pipes of a child
// process (docs/mcp.md). Any number of threads may call one client at once;
// requests are matched to responses by id, so their calls overlap as far as the
// server allows. Every call that needs the handshake makes it first when
// initialize() has not been called.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tovaline/core/cancel_token.hpp"
#include "tovaline/core/json.hpp"
#include "tovaline/mcp/records.hpp"
#include "tovaline/model/tool.hpp"

namespace tovaline::mcp {

class Session;

// Most pages, and most bytes of JSON text in all, of a tool catalogue read by
// get_tool_definitions(); a server that has more (or repeats a cursor) is at
// fault and fails the call.
inline constexpr std::size_t kMaxToolPages = 1000;
inline constexpr std::size_t kMaxCatalogueBytes = 64 * 1024 * 1024;

class MCPClient {
public:
    // Streamable HTTP to `server_url` (https, or http to a loopback host).
    explicit MCPClient(std::string server_url, MCPClientConfig config = {});
    // stdio: starts argv (argv[0] looked up in PATH, no shell) now.
    explicit MCPClient(const std::vector<std::string>& argv);
    ~MCPClient();
    MCPClient(const MCPClient&) = delete;
    MCPClient& operator=(const MCPClient&) = delete;

    // `cancel` (may be null) ends a call's wait for the server; without one, the
    // current run's token does, if any.
    bool initialize(const std::string& client_name = "tovaline",
                    const std::shared_ptr<core::CancelToken>& cancel = nullptr);
    bool is_initialized() const;
    InitializeResult get_initialize_result() const;

    ListToolsPage list_tools(const std::optional<std::string>& cursor = std::nullopt,
                             const std::shared_ptr<core::CancelToken>& cancel = nullptr);
    std::vector<ToolDefinition> get_tool_definitions(const std::shared_ptr<core::CancelToken>& cancel = nullptr);
    // One MCPTool per definition, in the server's order.
    std::vector<std::unique_ptr<model::Tool>> get_tools(const std::shared_ptr<core::CancelToken>& cancel = nullptr);

    // The result object as the server sent it.
    json call_tool(const std::string& name, const json& arguments,
                   const std::shared_ptr<core::CancelToken>& cancel = nullptr);
    CallToolResult call_tool_result(const std::string& name, const json& arguments,
                                    const std::shared_ptr<core::CancelToken>& cancel = nullptr);

private:
    std::shared_ptr<Session> session_;
};

}  // namespace tovaline::mcp
