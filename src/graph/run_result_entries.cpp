#include "graph/run_result_entries.hpp"

#include "module/construction_slot.hpp"
#include "module/fast_calls.hpp"
#include "tovaline/graph/run_result.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

namespace {

using graph::RunResult;

// Bound by bind_run_result, kept for the process.
PyObject* library_result_init = nullptr;

// On a result that holds its record already, does nothing, as the library's
// __init__ does: a second call must not make a record over the first.
PyObject* init_result_once(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (holds_record<RunResult>(self)) Py_RETURN_NONE;
    return call_with_self(library_result_init, self, args, kwargs);
}

// Its text is the library's, set below.
PyMethodDef init_result_once_def{"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&init_result_once)),
                                 METH_VARARGS | METH_KEYWORDS, nullptr};

}  // namespace

void install_run_result_entries(const py::handle& cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    py::object bound_init = cls.attr("__init__");
    init_result_once_def.ml_doc = library_text(bound_init);
    library_result_init = bound_init.release().ptr();
    py::object init = py::reinterpret_steal<py::object>(PyDescr_NewMethod(type, &init_result_once_def));
    if (!init) throw py::error_already_set();
    cls.attr("__init__") = init;
}

}  // namespace tovaline::pybind
