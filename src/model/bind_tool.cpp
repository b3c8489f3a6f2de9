// Tool: the engine's tool interface, opaque to Python.
#include <pybind11/pybind11.h>

#include <memory>

#include "model/bindings.hpp"
#include "tovaline/model/tool.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

void bind_tool(py::module_& m) {
    // With no constructor, methods or trampoline bound, Python can only receive Tool objects made
    // by the engine and pass them on, and the shared_ptr holder lets both sides hold one instance.
    py::class_<model::Tool, std::shared_ptr<model::Tool>>(
        m, "Tool",
        "Abstract callable tool. Treat it as opaque: Python cannot construct or call it, and only engine-side "
        "tools (for example tovaline::mcp::MCPTool) can populate NodeContext.tools as instances of it.");
}

}  // namespace tovaline::pybind
