/*
 * Talks to one MCP server through a shared Session wrapped around a transport, either HTTP or a
 * stdio child. Each method sends a request through that session and reads the result with the
 * session's peer. The tool catalogue is gathered page by page, bounded in pages, in total bytes
 * and against repeated cursors. The tools built from it hold the same session.
 */
#include "tovaline/mcp/client.hpp"

#include <set>
#include <utility>

#include "http_transport.hpp"
#include "protocol.hpp"
#include "session.hpp"
#include "stdio_transport.hpp"
#include "tovaline/mcp/errors.hpp"
#include "tovaline/mcp/mcp_tool.hpp"

namespace tovaline::mcp {

MCPClient::MCPClient(std::string server_url, MCPClientConfig config) {
    // The timeout is read before `config` is moved into the transport. The order in which the
    // make_shared arguments are evaluated is unspecified, so reading it inside that call could see
    // a moved-from config.
    const auto timeout = config.request_timeout;
    session_ = std::make_shared<Session>(std::make_unique<HTTPTransport>(std::move(server_url), std::move(config)), timeout);
}

MCPClient::MCPClient(const std::vector<std::string>& argv)
    : session_(std::make_shared<Session>(std::make_unique<StdioTransport>(argv), MCPClientConfig{}.request_timeout)) {}

MCPClient::~MCPClient() = default;

bool MCPClient::initialize(const std::string& client_name, const std::shared_ptr<core::CancelToken>& cancel) {
    return session_->initialize(client_name, cancel);
}

bool MCPClient::is_initialized() const { return session_->is_initialized(); }

InitializeResult MCPClient::get_initialize_result() const { return session_->initialize_result(); }

ListToolsPage MCPClient::list_tools(const std::optional<std::string>& cursor,
                                    const std::shared_ptr<core::CancelToken>& cancel) {
    json params = json::object();
    // With no cursor, the params are an empty object, which asks for the first page.
    if (cursor) params["cursor"] = *cursor;
    return read_list_tools_page(session_->call("tools/list", std::move(params), cancel), session_->peer());
}

std::vector<ToolDefinition> MCPClient::get_tool_definitions(const std::shared_ptr<core::CancelToken>& cancel) {
    std::vector<ToolDefinition> definitions;
    std::set<std::string> cursors_seen;
    std::optional<std::string> cursor;
    std::size_t catalogue_bytes = 0;
    // The check comes before the request, so at most kMaxToolPages pages are fetched. With a limit
    // of 3, pages 0 to 2 are fetched and the fourth pass throws without sending a request.
    for (std::size_t pages = 0;; ++pages) {
        if (pages == kMaxToolPages)
            throw MCPError(session_->server() + ": the tool catalogue has more than " + std::to_string(kMaxToolPages) +
                           " pages");
        ListToolsPage page = list_tools(cursor, cancel);
        // Sizes are summed over the pages' raw text. The check runs after a page has arrived, so
        // the page that crosses the bound is fetched and then refused.
        catalogue_bytes += to_text(page.raw).size();
        if (catalogue_bytes > kMaxCatalogueBytes)
            throw MCPError(session_->server() + ": the tool catalogue is larger than " +
                           std::to_string(kMaxCatalogueBytes) + " bytes");
        std::move(page.tools.begin(), page.tools.end(), std::back_inserter(definitions));
        if (!page.next_cursor) return definitions;
        // A repeated cursor would loop forever. Only cursors the server returned are tracked, not
        // the initial absent one.
        if (!cursors_seen.insert(*page.next_cursor).second)
            throw MCPError(session_->server() + ": the tool catalogue repeats a page cursor");
        cursor = std::move(page.next_cursor);
    }
}

std::vector<std::unique_ptr<model::Tool>> MCPClient::get_tools(const std::shared_ptr<core::CancelToken>& cancel) {
    std::vector<std::unique_ptr<model::Tool>> tools;
    // Any bound that is exceeded throws before a tool is built, so no partial list is returned.
    for (auto& definition : get_tool_definitions(cancel))
        tools.push_back(std::make_unique<MCPTool>(session_, std::move(definition)));
    return tools;
}

json MCPClient::call_tool(const std::string& name, const json& arguments,
                          const std::shared_ptr<core::CancelToken>& cancel) {
    // Returns the raw result; call_tool_result reads the same call through the peer.
    return session_->call("tools/call", {{"name", name}, {"arguments", arguments}}, cancel);
}

CallToolResult MCPClient::call_tool_result(const std::string& name, const json& arguments,
                                           const std::shared_ptr<core::CancelToken>& cancel) {
    return read_call_tool_result(call_tool(name, arguments, cancel), session_->peer());
}

}  // namespace tovaline::mcp
