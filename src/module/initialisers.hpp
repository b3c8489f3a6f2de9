#pragma once
// One initialiser per binding area, called by the module's execution slot in a
// fixed order (a registration that names a base class or converts a default
// argument of a bound type needs that type registered first).

#include <pybind11/pybind11.h>

namespace tovaline::pybind {

void register_list_types(pybind11::module_& m);

void init_llm(pybind11::module_& m);
void init_graph_types(pybind11::module_& m);
void init_graph(pybind11::module_& m);
void init_node(pybind11::module_& m);
void init_artifacts(pybind11::module_& m);
void init_store(pybind11::module_& m);
void init_hooks(pybind11::module_& m);
void init_runtime_context(pybind11::module_& m);
void init_programs(pybind11::module_& m);
void init_a2a(pybind11::module_& m);
void init_mcp(pybind11::module_& m);

}  // namespace tovaline::pybind
