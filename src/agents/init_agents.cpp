// The agent layer: its built-in nodes in the graph's registries, the tool gate's
// records, the tool execution policies and GraphEngine's setters for both.
#include "agents/bindings.hpp"
#include "module/initialisers.hpp"
#include "tovaline/agents/agents.hpp"

namespace tovaline::pybind {

void init_agents(pybind11::module_& m) {
    // Before any user code can look the agents' node types, condition and resume
    // behaviour up in the graph's registries, or replace them.
    agents::register_agents();
    bind_tool_gate(m);
    bind_tool_policies(m);
    bind_engine_tool_control(m);
}

}  // namespace tovaline::pybind
