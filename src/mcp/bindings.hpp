#pragma once
// The registration groups of the mcp submodule, called by init_mcp in this order.

#include <pybind11/pybind11.h>

namespace tovaline::pybind {

// MCPClientConfig, then InitializeResult, ToolDefinition, ListToolsPage, CallToolResult.
void bind_mcp_records(pybind11::module_& mcp);
// MCPTool, then MCPClient.
void bind_mcp_client(pybind11::module_& mcp);

}  // namespace tovaline::pybind
