// GraphEngine's hook runtime setter.
#include "graph/bind_engine.hpp"
#include "hooks/bindings.hpp"
#include "tovaline/graph/engine.hpp"
#include "tovaline/hooks/hook_points.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

void bind_engine_hook_runtime(py::module_& m) {
    GraphEngineClass cls = registered_graph_engine_class(m);
    // keep_alive<1, 2> ties the runtime's Python object to the engine's, so it stays alive while
    // the engine may still call it; that tie lasts until the engine is freed, even after the
    // runtime is replaced or cleared.
    cls.def(
        "set_hook_runtime",
        [](graph::GraphEngine& self, std::shared_ptr<hooks::HookRuntime> runtime) { hooks::set_hook_runtime(self, std::move(runtime)); },
        py::arg("runtime"), py::keep_alive<1, 2>(),
        "Install the host-owned mandatory lifecycle Hook runtime. Pass None to clear it.");
}

}  // namespace tovaline::pybind
