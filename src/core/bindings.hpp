#pragma once
// Registration groups of the core area; init_core calls them in this order.

#include <pybind11/pybind11.h>

namespace tovaline::pybind {

void bind_cancel_token(pybind11::module_& m);  // CancelToken

}  // namespace tovaline::pybind
