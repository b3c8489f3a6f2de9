// Runtime context, receipts and provider-call interposition.
#include "module/initialisers.hpp"
#include "tovaline/context/errors.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

void init_runtime_context(py::module_& m) {
    py::register_exception<context::ContextBudgetBlocked>(m, "ContextBudgetBlocked", PyExc_Exception);
}

}  // namespace tovaline::pybind
