// Node-facing views, node results, cancellation tokens and the node factory.
#include "core/bindings.hpp"
#include "graph/bind_engine.hpp"
#include "graph/bind_records.hpp"
#include "module/initialisers.hpp"

namespace tovaline::pybind {

void init_node(pybind11::module_& m) {
    bind_graph_state(m);
    bind_node_result(m);
    bind_cancel_token(m);
    bind_run_context(m);
    bind_node_factory(m);
}

}  // namespace tovaline::pybind
