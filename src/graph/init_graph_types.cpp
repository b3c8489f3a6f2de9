// Graph value types: node context, channel writes, sends, commands, events.
#include "module/initialisers.hpp"

namespace tovaline::pybind {

void init_graph_types(pybind11::module_& /*m*/) {}

}  // namespace tovaline::pybind
