#pragma once
// Registration groups of the graph value types and run records. init_graph
// calls them in its fixed order (defaults and signature texts
// depend on what is registered first).

#include <pybind11/pybind11.h>

namespace tovaline::pybind {

void bind_write_lists(pybind11::module_& m);     // ChannelWriteList, SendList
void bind_node_context(pybind11::module_& m);
void bind_channel_writes(pybind11::module_& m);  // ChannelWrite (with Mode), Send
void bind_command(pybind11::module_& m);
void bind_graph_events(pybind11::module_& m);    // StreamMode, GraphEvent, START_NODE, END_NODE

void bind_retry_policy(pybind11::module_& m);    // RetryPolicy, CacheScope
void bind_run_metadata(pybind11::module_& m);
void bind_usage_accumulator(pybind11::module_& m);
void bind_run_config(pybind11::module_& m);
void bind_run_result(pybind11::module_& m);

void bind_node_result(pybind11::module_& m);

void bind_topology_version(pybind11::module_& m);  // TOPOLOGY_SCHEMA_VERSION
void bind_validation(pybind11::module_& m);        // Diagnostic, ValidationReport, validate, upgrade_topology

}  // namespace tovaline::pybind
