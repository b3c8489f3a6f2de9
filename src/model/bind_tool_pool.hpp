#pragma once
#include <pybind11/pybind11.h>

namespace tovaline::pybind {

// Stops the tool thread pool at interpreter exit, before finalisation.
void bind_tool_pool(pybind11::module_& m);

}  // namespace tovaline::pybind
