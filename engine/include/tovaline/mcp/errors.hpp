#pragma once

#include <stdexcept>

namespace tovaline::mcp {

// An MCP server or the transport to it failed.
class MCPError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace tovaline::mcp
