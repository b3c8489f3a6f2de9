// The mcp submodule: tools of remote MCP servers as graph tools.
#include <memory>

#include "module/initialisers.hpp"
#include "tovaline/mcp/errors.hpp"
#include "tovaline/mcp/mcp_tool.hpp"

namespace py = pybind11;

namespace tovaline::pybind {
namespace {

// A server's tool as an engine Tool that Python holds (shared, like Tool itself,
// so a compiled graph can share it); only the MCP client makes them.
void bind_mcp_tool(py::module_& submodule) {
    py::class_<mcp::MCPTool, model::Tool, std::shared_ptr<mcp::MCPTool>>(
        submodule, "MCPTool",
        "A tool living on an MCP server. MCPClient.get_tools() produces these; you do not construct them. It is an "
        "asynchronous engine tool that genuinely suspends while the server works. Graph dispatch keeps repeated "
        "calls to one tool name conservative by default; once the host marks a tool that the server can run "
        "concurrently as Reentrant through ToolExecutionPolicyRegistry, HTTP requests and stdio JSON-RPC ids can "
        "overlap when the server supports concurrency.");
}

}  // namespace

void init_mcp(py::module_& m) {
    py::module_ mcp = m.def_submodule(
        "mcp",
        "MCP (Model Context Protocol) client \u2014 connect to a remote tool server, discover its catalogue, "
        "and hand the tools straight to a graph node.");
    py::register_exception<mcp::MCPError>(mcp, "MCPError", PyExc_RuntimeError);
    bind_mcp_tool(mcp);
}

}  // namespace tovaline::pybind
