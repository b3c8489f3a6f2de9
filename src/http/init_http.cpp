// The HTTP providers.
#include "http/bindings.hpp"
#include "module/initialisers.hpp"

namespace tovaline::pybind {

void init_http(pybind11::module_& m) { bind_http_providers(m); }

}  // namespace tovaline::pybind
