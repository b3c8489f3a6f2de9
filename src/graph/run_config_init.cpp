#include "graph/run_config_init.hpp"

#include <climits>
#include <memory>
#include <utility>

#include "module/construction_slot.hpp"
#include "module/convert.hpp"
#include "module/json_release.hpp"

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

// The record for arguments of the exact types __init__ would take without
// converting them; empty for any other form, which __init__ reads itself. What
// fails from here on (the input's own conversion code, a value with no JSON
// form, a thread id with a lone surrogate) would fail in __init__ the same way:
// it propagates, so the input is converted once whatever happens.
std::unique_ptr<graph::RunConfig> read_common_form(PyObject* args, PyObject* kwargs) {
    PyObject* given[kParameters] = {};
    if (!arguments_by_parameter(args, kwargs, parameter_names(), kParameters, given)) return nullptr;

    TextArg thread_id;
    if (given[THREAD_ID] != nullptr && !read_exact_text(given[THREAD_ID], thread_id)) return nullptr;
    std::int32_t max_steps = 50;
    if (PyObject* steps = given[MAX_STEPS]) {
        if (!PyLong_CheckExact(steps)) return nullptr;
        int overflow = 0;
        const long value = PyLong_AsLongAndOverflow(steps, &overflow);
        if (overflow != 0 || value < INT32_MIN || value > INT32_MAX) return nullptr;
        max_steps = static_cast<std::int32_t>(value);
    }
    graph::StreamMode stream_mode = graph::StreamMode::ALL;
    if (given[STREAM_MODE] != nullptr && !read_exact_enum(given[STREAM_MODE], stream_mode)) return nullptr;
    bool resume_if_exists = false;
    if (PyObject* resume = given[RESUME_IF_EXISTS]) {
        if (resume != Py_True && resume != Py_False) return nullptr;
        resume_if_exists = resume == Py_True;
    }
    const py::object input = given[INPUT] != nullptr ? py::reinterpret_borrow<py::object>(given[INPUT]) : py::dict();
    // Not make_unique, which would move the record made into its block: `new`
    // initialises the block from it directly.
    return std::unique_ptr<graph::RunConfig>(
        new graph::RunConfig(run_config_from(std::move(thread_id), input, max_steps, stream_mode, resume_if_exists)));
}

py::detail::value_and_holder record_slot(PyObject* self) {
    return reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder(run_config_info);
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
    if (!slot.holder_constructed()) return call_with_self(library_init, self, args, kwargs);
    PyObject* made = PyObject_Call(reinterpret_cast<PyObject*>(run_config_class), args, kwargs);
    if (made == nullptr) return nullptr;
    *slot.value_ptr<graph::RunConfig>() = std::move(*record_slot(made).value_ptr<graph::RunConfig>());
    Py_DECREF(made);
    Py_RETURN_NONE;
}

void release_run_config(graph::RunConfig& config) noexcept { release_json(config.input); }

PyMethodDef init_or_make_again_def{"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&init_or_make_again)),
                                   METH_VARARGS | METH_KEYWORDS, nullptr};  // its text is the library's, set below

}  // namespace

void install_run_config_init(const py::handle& cls) {
    run_config_class = reinterpret_cast<PyTypeObject*>(cls.ptr());
    run_config_info = py::detail::get_type_info(typeid(graph::RunConfig));
    parameter_names();
    library_init = replace_bound_method(cls, init_or_make_again_def);
    // No binding returns a RunConfig by reference: its objects need no place in the registry.
    install_construction_slot<graph::RunConfig, &read_common_form, InstanceRegistry::Skipped>(cls, &release_run_config);
}

}  // namespace tovaline::pybind
