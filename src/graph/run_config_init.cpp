#include "graph/run_config_init.hpp"

#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "module/convert.hpp"
#include "module/record_types.hpp"
#include "module/thread_parking.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

graph::RunConfig run_config_from(TextArg thread_id, const py::object& input, std::int32_t max_steps,
                                 graph::StreamMode stream_mode, bool resume_if_exists) {
    graph::RunConfig record;
    record.thread_id = std::move(thread_id).take("RunConfig.thread_id");
    record.input = channel_values_to_json(input, "RunConfig.input");
    record.max_steps = max_steps;
    record.stream_mode = stream_mode;
    record.resume_if_exists = resume_if_exists;
    return record;
}

namespace {

// The parameters in their order, names interned once for the process (keywords
// written in a call are interned by the compiler, so they match by identity).
constexpr int kParameters = 5;
enum Parameter { THREAD_ID, INPUT, MAX_STEPS, STREAM_MODE, RESUME_IF_EXISTS };

PyObject* const* parameter_names() {
    static PyObject* const names[kParameters] = {
        PyUnicode_InternFromString("thread_id"), PyUnicode_InternFromString("input"),
        PyUnicode_InternFromString("max_steps"), PyUnicode_InternFromString("stream_mode"),
        PyUnicode_InternFromString("resume_if_exists")};
    return names;
}

PyTypeObject* run_config_class = nullptr;
py::detail::type_info* run_config_info = nullptr;

// The arguments by parameter (null where not given); false for a form left to
// __init__: too many, a keyword it does not know by identity, one given twice.
bool arguments_by_parameter(PyObject* args, PyObject* kwargs, PyObject* (&given)[kParameters]) {
    const Py_ssize_t positional = PyTuple_GET_SIZE(args);
    if (positional > kParameters) return false;
    for (Py_ssize_t i = 0; i < positional; ++i) given[i] = PyTuple_GET_ITEM(args, i);
    if (kwargs == nullptr) return true;
    PyObject* const* names = parameter_names();
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
        int found = -1;
        for (int p = 0; p < kParameters; ++p) {
            if (key == names[p]) found = p;
        }
        if (found < 0 || given[found] != nullptr) return false;
        given[found] = value;
    }
    return true;
}

// The record for arguments of the exact types __init__ would take without
// converting them; empty for any other form, which __init__ reads itself. What
// fails from here on (the input's own conversion code, a value with no JSON
// form, a thread id with a lone surrogate) would fail in __init__ the same way:
// it propagates, so the input is converted once whatever happens.
std::unique_ptr<graph::RunConfig> read_common_form(PyObject* args, PyObject* kwargs) {
    PyObject* given[kParameters] = {};
    if (!arguments_by_parameter(args, kwargs, given)) return nullptr;

    TextArg thread_id;
    if (PyObject* text = given[THREAD_ID]) {
        py::detail::make_caster<TextArg> caster;
        if (!PyUnicode_CheckExact(text) || !caster.load(text, true)) return nullptr;
        thread_id = py::detail::cast_op<TextArg&&>(std::move(caster));
    }
    std::int32_t max_steps = 50;
    if (PyObject* steps = given[MAX_STEPS]) {
        if (!PyLong_CheckExact(steps)) return nullptr;
        int overflow = 0;
        const long value = PyLong_AsLongAndOverflow(steps, &overflow);
        if (overflow != 0 || value < INT32_MIN || value > INT32_MAX) return nullptr;
        max_steps = static_cast<std::int32_t>(value);
    }
    graph::StreamMode stream_mode = graph::StreamMode::ALL;
    if (PyObject* mode = given[STREAM_MODE]) {
        if (Py_TYPE(mode) != bound_class<graph::StreamMode>()) return nullptr;
        stream_mode = py::cast<graph::StreamMode>(mode);
    }
    bool resume_if_exists = false;
    if (PyObject* resume = given[RESUME_IF_EXISTS]) {
        if (resume != Py_True && resume != Py_False) return nullptr;
        resume_if_exists = resume == Py_True;
    }
    const py::object input = given[INPUT] != nullptr ? py::reinterpret_borrow<py::object>(given[INPUT]) : py::dict();
    return std::make_unique<graph::RunConfig>(
        run_config_from(std::move(thread_id), input, max_steps, stream_mode, resume_if_exists));
}

// callable(self, *args, **kwargs); null with the Python error set.
PyObject* call_with_self(PyObject* callable, PyObject* self, PyObject* args, PyObject* kwargs) {
    const Py_ssize_t positional = PyTuple_GET_SIZE(args);
    PyObject* with_self = PyTuple_New(positional + 1);
    if (with_self == nullptr) return nullptr;
    PyTuple_SET_ITEM(with_self, 0, Py_NewRef(self));
    for (Py_ssize_t i = 0; i < positional; ++i) PyTuple_SET_ITEM(with_self, i + 1, Py_NewRef(PyTuple_GET_ITEM(args, i)));
    PyObject* result = PyObject_Call(callable, with_self, kwargs);
    Py_DECREF(with_self);
    return result;
}

// Hands the call to type(self).__init__, as the class's own slot would.
int init_through_dunder(PyObject* self, PyObject* args, PyObject* kwargs) {
    static PyObject* const init_name = PyUnicode_InternFromString("__init__");
    PyObject* init = PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(self)), init_name);
    if (init == nullptr) return -1;
    PyObject* result = call_with_self(init, self, args, kwargs);
    Py_DECREF(init);
    if (result == nullptr) return -1;
    if (result != Py_None) {
        PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'", Py_TYPE(result)->tp_name);
        Py_DECREF(result);
        return -1;
    }
    Py_DECREF(result);
    return 0;
}

py::detail::value_and_holder record_slot(PyObject* self) {
    return reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder(run_config_info);
}

int init_run_config(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (Py_TYPE(self) == run_config_class) {
        auto* instance = reinterpret_cast<py::detail::instance*>(self);
        py::detail::value_and_holder slot = record_slot(self);
        if (!slot.instance_registered() && !slot.holder_constructed()) {
            std::unique_ptr<graph::RunConfig> record;
            // Failures become Python errors as the library's own calls make them.
            // A forced unwind (the interpreter ending this thread) is not caught.
            auto read = [&] { record = read_common_form(args, kwargs); };
            if (std::exception_ptr failure = run_catching_all_but_forced_unwind(read, [] {})) {
                try {
                    std::rethrow_exception(failure);
                } catch (py::error_already_set& error) {
                    error.restore();
                    return -1;
                } catch (...) {
                    py::detail::try_translate_exceptions();
                    return -1;
                }
            }
            if (record) {
                // As the library's own constructor leaves an instance: the record, then its holder.
                slot.value_ptr() = record.release();
                slot.type->init_instance(instance, nullptr);
                return 0;
            }
        }
    }
    return init_through_dunder(self, args, kwargs);
}

// The library's own __init__, bound by bind_run_config: it makes the record of
// an instance that has none, and does nothing at all on one that has.
PyObject* library_init = nullptr;

// RunConfig.__init__. On an instance made already it makes the record again, as
// __init__ does for any Python object: the config ends as RunConfig(...) with
// the same arguments would, `usage`, `cancel_token` and `model_token_budget`
// back at their defaults; when the arguments are refused it keeps its record.
PyObject* init_or_make_again(PyObject* self, PyObject* args, PyObject* kwargs) {
    py::detail::value_and_holder slot = record_slot(self);
    if (!slot.instance_registered()) return call_with_self(library_init, self, args, kwargs);
    PyObject* made = PyObject_Call(reinterpret_cast<PyObject*>(run_config_class), args, kwargs);
    if (made == nullptr) return nullptr;
    *slot.value_ptr<graph::RunConfig>() = std::move(*record_slot(made).value_ptr<graph::RunConfig>());
    Py_DECREF(made);
    Py_RETURN_NONE;
}

PyMethodDef init_or_make_again_def{"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&init_or_make_again)),
                                   METH_VARARGS | METH_KEYWORDS, nullptr};  // its text is the library's, set below

}  // namespace

void install_run_config_init(const py::handle& cls) {
    run_config_class = reinterpret_cast<PyTypeObject*>(cls.ptr());
    run_config_info = py::detail::get_type_info(typeid(graph::RunConfig));
    parameter_names();
    py::object bound_init = cls.attr("__init__");
    // The text with the signature, for help() and the type stubs; both kept for the process.
    init_or_make_again_def.ml_doc = strdup(py::str(bound_init.attr("__doc__")).cast<std::string>().c_str());
    library_init = bound_init.release().ptr();
    py::object init = py::reinterpret_steal<py::object>(PyDescr_NewMethod(run_config_class, &init_or_make_again_def));
    if (!init) throw py::error_already_set();
    cls.attr("__init__") = init;
    // After __init__ is replaced: setting it resets the slot to one that calls it.
    run_config_class->tp_init = &init_run_config;
}

}  // namespace tovaline::pybind
