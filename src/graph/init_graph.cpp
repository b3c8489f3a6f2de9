// The graph engine: run records, checkpoints, registries and GraphEngine itself.
#include "agents/bindings.hpp"
#include "checkpoint/bindings.hpp"
#include "graph/bind_engine.hpp"
#include "graph/bind_records.hpp"
#include "graph/loop_inbox.hpp"
#include "module/errors.hpp"
#include "module/initialisers.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

void init_graph(py::module_& m) {
    // First, so that every later binding's node failures reach Python as the node's own exception.
    py::register_exception_translator(&translate_node_execution_error);
    bind_export_schema(m);

    // Awaitable runs resolve their futures on the loop's thread through these two;
    // a future cancelled meanwhile is left alone instead of raising InvalidStateError.
    m.def(
        "_safe_set_future_result", &set_future_result_unless_done,
        "Internal: cancel-safe peer of Future.set_result. No-op when the future is already done/cancelled.");
    m.def(
        "_safe_set_future_exception", &set_future_exception_unless_done,
        "Internal: cancel-safe peer of Future.set_exception. No-op when the future is already done/cancelled.");

    // CacheScope before any default that names one of its values.
    bind_retry_policy(m);
    bind_run_metadata(m);
    bind_usage_accumulator(m);
    bind_run_config(m);
    bind_tool_gate(m);
    bind_run_result(m);
    bind_checkpoints(m);
    bind_checkpoint_stores(m);
    bind_tool_policies(m);
    bind_graph_engine(m);
    bind_registries(m);
}

}  // namespace tovaline::pybind
