// Node-facing views, node results, cancellation tokens and the node factory.
#include "graph/bind_records.hpp"
#include "module/initialisers.hpp"

namespace tovaline::pybind {

void init_node(pybind11::module_& m) {
    bind_node_result(m);
    bind_cancel_token(m);
}

}  // namespace tovaline::pybind
