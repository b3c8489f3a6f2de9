// Long-term key/value store and graph validation.
#include "module/initialisers.hpp"

namespace tovaline::pybind {

void init_store(pybind11::module_& /*m*/) {}

}  // namespace tovaline::pybind
