// The mcp submodule: tools of remote MCP servers as graph tools.
#include "mcp/bindings.hpp"
#include "module/initialisers.hpp"
#include "tovaline/mcp/errors.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

void init_mcp(py::module_& m) {
    py::module_ mcp = m.def_submodule(
        "mcp",
        "MCP (Model Context Protocol) client \u2014 connect to a remote tool server, discover its catalogue, "
        "and hand the tools straight to a graph node.");
    py::register_exception<mcp::MCPError>(mcp, "MCPError", PyExc_RuntimeError);
    bind_mcp_records(mcp);
    bind_mcp_client(mcp);
}

}  // namespace tovaline::pybind
