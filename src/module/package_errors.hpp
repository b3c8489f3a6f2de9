#pragma once
// Raising the exception classes the package defines in Python (tovaline_engine:
// ThreadBusyError and the other refusals a caller tells apart by class).

#include <pybind11/pybind11.h>

#include <utility>

#include "module/imports.hpp"

namespace tovaline::pybind {

// Makes `tovaline_engine.<name>(args...)` the current Python error, for an
// exception translator. Needs the interpreter lock; when the exception cannot
// be made, that failure is raised in its place.
template <class... Args>
void raise_package_error(const char* name, Args&&... args) {
    try {
        const pybind11::object type = tovaline_package().attr(name);
        const pybind11::object raised = type(std::forward<Args>(args)...);
        PyErr_SetObject(type.ptr(), raised.ptr());
    } catch (pybind11::error_already_set& failed) {
        failed.restore();
    }
}

}  // namespace tovaline::pybind
