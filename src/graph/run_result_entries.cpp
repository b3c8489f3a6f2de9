#include "graph/run_result_entries.hpp"

#include <cstddef>

#include "checkpoint/lent_lists.hpp"
#include "module/construction_slot.hpp"
#include "module/fast_calls.hpp"
#include "tovaline/graph/run_result.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

namespace {

using graph::RunResult;

// Both bound by bind_run_result, kept for the process.
PyObject* library_result_init = nullptr;
PyObject* library_output_getter = nullptr;

// On a result that holds its record already, does nothing, as the library's
// __init__ does: a second call must not make a record over the first.
PyObject* init_result_once(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (holds_record<RunResult>(self)) Py_RETURN_NONE;
    return call_with_self(library_result_init, self, args, kwargs);
}

// The getter of `.output`. It takes its arguments as the library's getter does
// (not as METH_O, for which the interpreter makes up a signature of its own,
// which the type stubs would then show).
PyObject* read_run_output(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    const RunResult* result = nargs == 1 ? exact_record<RunResult>(args[0]) : nullptr;
    if (result == nullptr) return PyObject_Vectorcall(library_output_getter, args, static_cast<std::size_t>(nargs), nullptr);
    py::object output;
    auto read = [&] { output = values_to_py(result->output, result->output_lists); };
    if (!translating_failures(read)) return nullptr;
    return output.release().ptr();
}

// Their texts are the library's, set below.
PyMethodDef init_result_once_def{"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&init_result_once)),
                                 METH_VARARGS | METH_KEYWORDS, nullptr};
PyMethodDef read_run_output_def{"output", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&read_run_output)),
                                METH_FASTCALL, nullptr};

}  // namespace

void install_run_result_entries(const py::handle& cls) {
    library_result_init = replace_bound_method(cls, init_result_once_def);

    py::object bound_output = cls.attr("__dict__")["output"];
    py::object bound_getter = bound_output.attr("fget");
    read_run_output_def.ml_doc = library_text(bound_getter);
    library_output_getter = bound_getter.release().ptr();
    py::object getter = py::reinterpret_steal<py::object>(PyCFunction_New(&read_run_output_def, nullptr));
    if (!getter) throw py::error_already_set();
    cls.attr("output") = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type))(
        getter, py::none(), py::none(), bound_output.attr("__doc__"));
}

}  // namespace tovaline::pybind
