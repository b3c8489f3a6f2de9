// GraphEngine's runtime interposition setter.
#include "context/bindings.hpp"
#include "graph/bind_engine.hpp"
#include "tovaline/context/interposition_controller.hpp"
#include "tovaline/graph/engine.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

void bind_engine_interposition(py::module_& m) {
    // This extends the GraphEngine class already registered in `m`, so the engine must be bound
    // before this runs.
    GraphEngineClass cls = registered_graph_engine_class(m);
    // keep_alive<1, 2> keeps the controller's Python object alive as long as the engine; None
    // arrives as an empty shared_ptr.
    cls.def(
        "set_runtime_interposition",
        [](graph::GraphEngine& self, std::shared_ptr<context::RuntimeInterpositionController> controller) {
            context::set_runtime_interposition(self, std::move(controller));
        },
        py::arg("controller"), py::keep_alive<1, 2>(),
        "Opt into epoch-assembled, receipt-journaled dispatch for built-in LLMCallNode instances. Pass None to retain "
        "direct provider behavior.");
}

}  // namespace tovaline::pybind
