#pragma once
// The parts of the hooks binding, each registered by init_hooks at its place
// in the area's fixed order.

#include <pybind11/pybind11.h>

namespace tovaline::pybind {

void bind_engine_hook_runtime(pybind11::module_& m);  // GraphEngine.set_hook_runtime
void bind_hook_enumerations(pybind11::module_& m);
void bind_hook_records(pybind11::module_& m);
void bind_hook_definition(pybind11::module_& m);
void bind_hook_runtime(pybind11::module_& m);

}  // namespace tovaline::pybind
