/*
 * Raises a graph::NodeExecutionError in Python as the node's own wrapped exception, or as a
 * RuntimeError carrying the engine's message when nothing is wrapped, and tags it with node_name
 * and attempts. A null error is ignored, and an exception of any other type is not caught here and
 * propagates out of the function.
 */
#include "graph/node_errors.hpp"

#include "module/errors.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

void translate_node_execution_error(std::exception_ptr error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const graph::NodeExecutionError& failure) {
        try {
            py::object exception;
            if (failure.inner()) {
                exception = exception_ptr_to_py(failure.inner());
            } else {
                // Nothing to unwrap: report the engine's own summary.
                exception = py::reinterpret_steal<py::object>(
                    PyObject_CallOneArg(PyExc_RuntimeError, py::str(failure.what()).ptr()));
                // A null result means Python has already set the error; the throw hands it to the
                // restore below.
                if (!exception) throw py::error_already_set();
            }
            set_exception_attr(exception, "node_name", "_tovaline_node_name",
                               py::str(failure.node_name()));
            set_exception_attr(exception, "attempts", "_tovaline_attempts", py::int_(failure.attempts()));
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
        } catch (py::error_already_set& python_failure) {
            // If building or tagging the exception fails, that Python error is left pending in
            // place of the node's.
            python_failure.restore();
        }
    }
}

}  // namespace tovaline::pybind
