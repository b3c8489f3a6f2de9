#pragma once
// Reading an attribute that may be absent, as Python's own hasattr() does: only
// AttributeError means "absent"; any other error (a property that raises) is the
// caller's error and propagates. (pybind11's hasattr swallows every error.)

#include <pybind11/pybind11.h>

namespace tovaline::pybind {

// The attribute's value, or a null object when `obj` has no attribute `name`.
inline pybind11::object optional_attr(pybind11::handle obj, const char* name) {
    PyObject* value = nullptr;
    if (PyObject_GetOptionalAttrString(obj.ptr(), name, &value) < 0) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::object>(value);
}

}  // namespace tovaline::pybind
