#pragma once
// One tool of a remote MCP server, usable by a graph like any other engine tool.
// Made only by the MCP client from the server's tool catalogue.

#include "tovaline/model/tool.hpp"

namespace tovaline::mcp {

class MCPTool : public model::Tool {
protected:
    MCPTool() = default;
};

}  // namespace tovaline::mcp
