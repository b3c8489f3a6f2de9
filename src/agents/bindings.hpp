#pragma once
// Registration groups of the agents area; init_agents calls them in this order.

#include <pybind11/pybind11.h>

namespace tovaline::pybind {

void bind_tool_gate(pybind11::module_& m);      // ToolGateContext, ToolDecision
void bind_tool_policies(pybind11::module_& m);  // ToolConcurrency, policy, registry, controller
void bind_engine_tool_control(pybind11::module_& m);  // GraphEngine.set_tool_gate, set_tool_execution_controller

}  // namespace tovaline::pybind
