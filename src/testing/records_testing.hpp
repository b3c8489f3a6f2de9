#pragma once
// Test-only makers of run records whose contents only the engine produces.

#include <pybind11/pybind11.h>

namespace tovaline::pybind {

void add_records_testing(pybind11::module_& m);

}  // namespace tovaline::pybind
