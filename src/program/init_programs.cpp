// Programs and the local program host.
#include "module/initialisers.hpp"

namespace tovaline::pybind {

void init_programs(pybind11::module_& /*m*/) {}

}  // namespace tovaline::pybind
