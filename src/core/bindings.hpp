#pragma once
// Registration groups of the core area; init_node calls them in its fixed order.

#include <pybind11/pybind11.h>

namespace tovaline::pybind {

void bind_cancel_token(pybind11::module_& m);  // CancelToken

}  // namespace tovaline::pybind
