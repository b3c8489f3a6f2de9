// The a2a submodule: calling remote agents.
#include "module/initialisers.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

// Only creates the a2a submodule with its docstring; this function binds no classes or functions
// into it.
void init_a2a(py::module_& m) {
    m.def_submodule("a2a",
                    "Agent-to-Agent protocol \u2014 call remote agents via JSON-RPC over Streamable HTTP. "
                    "AgentCard discovery, message/send, tasks/get, tasks/cancel.\n\n"
                    "Protocol reference: https://a2a-protocol.org/");
}

}  // namespace tovaline::pybind
