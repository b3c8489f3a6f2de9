// The graph: its value types and list classes, run records, GraphEngine, the
// node-facing views and factory, the registries, validation and upgrade.
#include "graph/bind_engine.hpp"
#include "graph/bind_records.hpp"
#include "graph/loop_inbox.hpp"
#include "graph/node_errors.hpp"
#include "graph/thread_refusals.hpp"
#include "module/initialisers.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

void init_graph(py::module_& m) {
    // First, so that every later binding's node failures reach Python as the node's own exception.
    py::register_exception_translator(&translate_node_execution_error);
    py::register_exception_translator(&translate_thread_refusals);

    bind_write_lists(m);  // ChannelWriteList, SendList
    bind_node_context(m);
    // ChannelWrite.Mode before the constructor whose default is one of its values.
    bind_channel_writes(m);
    bind_command(m);
    bind_graph_events(m);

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
    bind_run_result(m);
    bind_graph_engine(m);
    bind_registries(m);

    bind_graph_state(m);
    bind_node_result(m);
    bind_run_context(m);
    bind_node_factory(m);

    bind_topology_version(m);
    bind_validation(m);
}

}  // namespace tovaline::pybind
