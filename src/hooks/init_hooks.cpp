// Lifecycle hooks: their records, definitions, the Python hook runtime, then
// GraphEngine's hook runtime setter, registered in this order.
#include "hooks/bindings.hpp"
#include "module/initialisers.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

void init_hooks(py::module_& m) {
    bind_hook_enumerations(m);
    bind_hook_records(m);
    bind_hook_definition(m);
    bind_hook_runtime(m);
    // GraphEngine's setter after HookRuntime: its signature names the Python class.
    bind_engine_hook_runtime(m);
}

}  // namespace tovaline::pybind
