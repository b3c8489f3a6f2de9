// The a2a submodule: calling remote agents.
#include "a2a/bind_a2a.hpp"
#include "module/initialisers.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

void init_a2a(py::module_& m) {
    // Creates the a2a child of the extension module, so both groups below register their names
    // there rather than on the parent.
    py::module_ a2a = m.def_submodule(
        "a2a",
        "Agent-to-Agent protocol \u2014 call remote agents via JSON-RPC over Streamable HTTP. "
        "AgentCard discovery, message/send, tasks/get, tasks/cancel. Spec: https://a2a-protocol.org/");
    bind_a2a_records(a2a);
    bind_a2a_client(a2a);
}

}  // namespace tovaline::pybind
