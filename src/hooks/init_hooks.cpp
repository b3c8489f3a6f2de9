// Lifecycle hooks and the Python hook runtime.
#include "module/initialisers.hpp"
#include "tovaline/hooks/errors.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

void init_hooks(py::module_& m) {
    py::register_exception<hooks::HookBoundaryBlocked>(m, "HookBoundaryBlocked", PyExc_Exception);
}

}  // namespace tovaline::pybind
