// Lifecycle hooks: GraphEngine's hook runtime setter, their records, definitions
// and the Python hook runtime, registered in this order.
#include "hooks/bindings.hpp"
#include "module/initialisers.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

void init_hooks(py::module_& m) {
    // GraphEngine's setter before HookRuntime is registered: its signature names
    // the engine type, as it always has.
    bind_engine_hook_runtime(m);
    bind_hook_enumerations(m);
    bind_hook_records(m);
    bind_hook_definition(m);
    bind_hook_runtime(m);
}

}  // namespace tovaline::pybind
