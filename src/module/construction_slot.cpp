/*
 * Reads and dispatches the arguments for record-class construction slots. arguments_by_parameter
 * sorts positional and keyword arguments into parameter slots, matching keywords by identity.
 * read_exact_text accepts only an exact str. construct_or_defer either places a record read from
 * the arguments into a fresh object of exactly the bound class, or hands the call on to
 * type(self).__init__. call_with_self builds the self-first argument tuple that both this fallback
 * and InitOnce use.
 */
#include "module/construction_slot.hpp"

#include <utility>

namespace py = pybind11;

namespace tovaline::pybind {

bool arguments_by_parameter(PyObject* args, PyObject* kwargs, PyObject* const* names, std::size_t count,
                            PyObject** given) {
    const Py_ssize_t positional = PyTuple_GET_SIZE(args);
    // `given` must arrive all null, since a non-null entry is how a duplicate is detected below.
    if (positional > static_cast<Py_ssize_t>(count)) return false;
    for (Py_ssize_t i = 0; i < positional; ++i) given[i] = PyTuple_GET_ITEM(args, i);
    if (kwargs == nullptr) return true;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
        std::size_t found = count;
        for (std::size_t p = 0; p < count; ++p) {
            // For example, with names {text, role}, args ("hi",) and kwargs {text: y}, slot 0 is
            // already filled, so the function returns false and the call is deferred.
            if (key == names[p]) found = p;
        }
        if (found == count || given[found] != nullptr) return false;
        given[found] = value;
    }
    return true;
}

bool read_exact_text(PyObject* given, TextArg& text) {
    return PyUnicode_CheckExact(given) && load_text(given, text);
}

PyObject* call_with_self(PyObject* callable, PyObject* self, PyObject* args, PyObject* kwargs) {
    const Py_ssize_t positional = PyTuple_GET_SIZE(args);
    // PyTuple_SET_ITEM steals references, hence Py_NewRef on each item; dropping with_self
    // releases them after the call.
    PyObject* with_self = PyTuple_New(positional + 1);
    if (with_self == nullptr) return nullptr;
    PyTuple_SET_ITEM(with_self, 0, Py_NewRef(self));
    for (Py_ssize_t i = 0; i < positional; ++i) PyTuple_SET_ITEM(with_self, i + 1, Py_NewRef(PyTuple_GET_ITEM(args, i)));
    PyObject* result = PyObject_Call(callable, with_self, kwargs);
    Py_DECREF(with_self);
    return result;
}

namespace {

// Hands the call to type(self).__init__, as the class's own slot would.
int init_through_dunder(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The name is interned once and kept for the process.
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

}  // namespace

namespace detail {

int construct_or_defer(PyObject* self, PyObject* args, PyObject* kwargs, PyTypeObject* cls,
                       py::detail::type_info* info, ReadCommonForm read, PlaceRecord place) {
    // Only objects of exactly the bound class qualify; a subclass may define its own __init__, so
    // it goes to the dunder path.
    if (Py_TYPE(self) == cls) {
        auto* instance = reinterpret_cast<py::detail::instance*>(self);
        py::detail::value_and_holder slot = instance->get_value_and_holder(info);
        // An object that is already registered or already holds a record goes to __init__, so no
        // second record is made over the first.
        if (!slot.instance_registered() && !slot.holder_constructed()) {
            void* record = nullptr;
            auto body = [&] { record = read(args, kwargs); };
            if (!translating_failures(body)) return -1;
            // A null record means the reader did not recognise the form.
            if (record != nullptr) {
                place(slot, record);
                return 0;
            }
        }
    }
    return init_through_dunder(self, args, kwargs);
}

}  // namespace detail

}  // namespace tovaline::pybind
