#pragma once
// One initialiser per binding area, named after its folder of src/, called by the
// module's entry in the order of the areas' ranks (scripts/check-layers): an area
// registers its own classes and adds its own methods to classes that an area
// below it registered (the agents, hooks and context areas add their setters to
// GraphEngine), so everything a registration names is registered before it.

#include <pybind11/pybind11.h>

namespace tovaline::pybind {

void init_core(pybind11::module_& m);
void init_model(pybind11::module_& m);
void init_checkpoint(pybind11::module_& m);
void init_store(pybind11::module_& m);
void init_graph(pybind11::module_& m);
void init_http(pybind11::module_& m);
void init_postgres(pybind11::module_& m);
void init_sqlite(pybind11::module_& m);
void init_agents(pybind11::module_& m);
void init_hooks(pybind11::module_& m);
void init_artifact(pybind11::module_& m);
void init_context(pybind11::module_& m);
void init_program(pybind11::module_& m);
void init_a2a(pybind11::module_& m);
void init_mcp(pybind11::module_& m);

}  // namespace tovaline::pybind
