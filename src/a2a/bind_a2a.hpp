#pragma once
// The bindings of the a2a submodule, registered by init_a2a in this order.

#include <pybind11/pybind11.h>

namespace tovaline::pybind {

void bind_a2a_records(pybind11::module_& a2a);
void bind_a2a_client(pybind11::module_& a2a);

}  // namespace tovaline::pybind
