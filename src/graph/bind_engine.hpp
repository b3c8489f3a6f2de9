#pragma once
// Registration groups of the graph engine core: node views, the node factory,
// GraphEngine and the reducer and condition registries. init_graph calls them in
// its fixed order; the areas above add their own GraphEngine methods to the
// registered class (registered_graph_engine_class).

#include <memory>

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

namespace tovaline::graph {
class GraphEngine;
struct GraphEvent;
}  // namespace tovaline::graph

namespace tovaline::pybind {

using GraphEngineClass = pybind11::class_<graph::GraphEngine, std::shared_ptr<graph::GraphEngine>>;

// What run_stream and run_stream_async call for each event; the stubs name its type.
using StreamCallback = pybind11::typing::Callable<void(graph::GraphEvent)>;

void bind_graph_state(pybind11::module_& m);
void bind_run_context(pybind11::module_& m);  // RunContext, NodeInput
void bind_node_factory(pybind11::module_& m); // _python_factories, its wiring function, NodeFactory

void bind_export_schema(pybind11::module_& m);
void bind_graph_engine(pybind11::module_& m);
void bind_awaitable_runs(GraphEngineClass& cls);  // run_async, run_stream_async, resume_async
void bind_registries(pybind11::module_& m);  // _python_reducers/_conditions, wiring functions, registries
// The worker, retry and cache members of GraphEngine, in their place among its members.
void bind_engine_tuning(pybind11::class_<graph::GraphEngine, std::shared_ptr<graph::GraphEngine>>& cls);

// The GraphEngine class bind_graph_engine registered, for the areas above that
// add methods to it.
GraphEngineClass registered_graph_engine_class(pybind11::module_& m);

}  // namespace tovaline::pybind
