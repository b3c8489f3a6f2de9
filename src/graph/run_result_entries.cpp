#include "graph/run_result_entries.hpp"

#include <cstddef>

#include "checkpoint/lent_lists.hpp"
#include "module/construction_slot.hpp"
#include "module/fast_calls.hpp"
#include "module/json_release.hpp"
#include "tovaline/graph/run_result.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

namespace {

using graph::RunResult;

// Bound by bind_run_result, kept for the process.
PyObject* library_output_getter = nullptr;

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

void release_run_result(RunResult& result) noexcept {
    release_json(result.output);
    release_json(result.interrupt_value);
}

// Its text is the library's, set below.
PyMethodDef read_run_output_def{"output", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&read_run_output)),
                                METH_FASTCALL, nullptr};

}  // namespace

void install_run_result_entries(const py::handle& cls) {
    install_init_once<RunResult>(cls);
    install_outside_registry_dealloc<RunResult>(cls, &release_run_result);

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
