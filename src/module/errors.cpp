/*
 * Turns C++ exceptions into Python errors. Each translator rethrows the pointer it is given and
 * sets a Python error only for its own type; any other type escapes the catch and goes on to the
 * next registered translator. The helpers around them escape unprintable text in messages, add
 * attributes to an exception without overwriting existing ones, raise an exception chained to a
 * cause, and convert an exception_ptr into a Python exception object.
 */
#include "module/errors.hpp"

#include <stdexcept>
#include <system_error>

#include "tovaline/core/message_text.hpp"
#include "tovaline/core/run_stopped.hpp"
#include "tovaline/core/stack_room.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

// A null category name or what() gives an empty string.
std::string escape_nonprintable(const char* text) {
    return text == nullptr ? std::string() : core::printable_ascii(text);
}

void translate_system_error(std::exception_ptr error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        const std::string message = "system error [category=" + escape_nonprintable(e.code().category().name()) +
                                    ", code=" + std::to_string(e.code().value()) +
                                    "]: " + escape_nonprintable(e.what());
        PyErr_SetString(PyExc_RuntimeError, message.c_str());
    }
}

void translate_run_stopped(std::exception_ptr error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const core::RunStopped& stopped) {
        // RunStopped need not derive from std::exception: the cross-cast finds its what() when it
        // does, and the fixed text is used when it does not.
        const auto* described = dynamic_cast<const std::exception*>(&stopped);
        PyErr_SetString(PyExc_RuntimeError, described != nullptr ? described->what() : "tovaline: run stopped");
    }
}

void translate_nested_too_deep(std::exception_ptr error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const core::NestedTooDeep& refused) {
        PyErr_SetString(PyExc_RecursionError, refused.what());
    }
}

void set_exception_attr(py::handle exception, const char* name, const char* fallback,
                        py::handle value) noexcept {
    // If `name` is already an attribute, `fallback` is used instead; if that is taken too, nothing
    // is set. A failed set is cleared so that no Python error stays pending.
    const char* target = PyObject_HasAttrString(exception.ptr(), name) ? fallback : name;
    if (PyObject_HasAttrString(exception.ptr(), target)) return;
    PyObject* key = PyUnicode_FromString(target);
    if (key == nullptr || PyObject_GenericSetAttr(exception.ptr(), key, value.ptr()) != 0) PyErr_Clear();
    Py_XDECREF(key);
}

void raise_caused_by(py::handle type, const std::string& message, py::handle cause) {
    py::object raised = py::reinterpret_borrow<py::object>(type)(message);
    // Both steal a reference.
    PyException_SetCause(raised.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    PyException_SetContext(raised.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    // The exception is left pending as the current Python error; nothing is thrown in C++.
    PyErr_SetRaisedException(raised.release().ptr());
}

py::object exception_ptr_to_py(std::exception_ptr error) {
    // Rethrowing through a bound callable runs pybind11's own translation
    // machinery, so every registered translator applies exactly as it would for a
    // bound function.
    py::cpp_function rethrow([error]() { std::rethrow_exception(error); });
    try {
        rethrow();
    } catch (py::error_already_set& raised) {
        // The traceback is attached to the value, so the returned object still records where it
        // was raised.
        py::object value = raised.value();
        py::object traceback = raised.trace();
        if (traceback && !traceback.is_none() &&
            PyException_SetTraceback(value.ptr(), traceback.ptr()) != 0) {
            throw py::error_already_set();
        }
        return value;
    }
    throw std::logic_error("exception_ptr did not throw");
}

}  // namespace tovaline::pybind
