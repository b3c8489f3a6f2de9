#pragma once
// Registration groups of the HTTP area; init_http calls them.

#include <pybind11/pybind11.h>

namespace tovaline::pybind {

void bind_http_providers(pybind11::module_& m);  // OpenAIProvider, SchemaProvider

}  // namespace tovaline::pybind
