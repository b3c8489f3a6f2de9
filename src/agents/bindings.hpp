#pragma once
// Registration groups of the agents area; init_graph calls them in its fixed order.

#include <pybind11/pybind11.h>

namespace tovaline::pybind {

void bind_tool_gate(pybind11::module_& m);      // ToolGateContext, ToolDecision
void bind_tool_policies(pybind11::module_& m);  // ToolConcurrency, policy, registry, controller

}  // namespace tovaline::pybind
