// Node-facing views, node results, cancellation tokens and the node factory.
#include "module/initialisers.hpp"

namespace tovaline::pybind {

void init_node(pybind11::module_& /*m*/) {}

}  // namespace tovaline::pybind
