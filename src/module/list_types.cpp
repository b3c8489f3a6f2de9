// The five live list classes over the engine's record vectors.
#include "module/initialisers.hpp"

namespace tovaline::pybind {

void register_list_types(pybind11::module_& /*m*/) {}

}  // namespace tovaline::pybind
