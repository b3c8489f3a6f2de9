// Generated-artifact records and providers.
#include "module/initialisers.hpp"

namespace tovaline::pybind {

void init_artifacts(pybind11::module_& /*m*/) {}

}  // namespace tovaline::pybind
