#pragma once
// Shared owners of Python objects that engine code may copy and drop on any
// thread: the last release takes the interpreter lock before it drops the
// reference. Holding an object does not make using it safe: callers still take
// the lock before they call it or read from it.

#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

namespace tovaline::pybind {

// Deleter for a heap handle to a Python object (py::object, py::function, ...).
template <class Handle>
struct GilDeleter {
    void operator()(Handle* handle) const noexcept {
        // After the interpreter is gone (exit-time destruction of engine state) there
        // is no lock to take and no reference worth dropping: free only the handle.
        if (!Py_IsInitialized() || Py_IsFinalizing()) {
            if (handle != nullptr) {
                handle->release();
                delete handle;
            }
            return;
        }
        pybind11::gil_scoped_acquire gil;
        delete handle;
    }
};

template <class Handle>
using GilHeld = std::shared_ptr<Handle>;

// Moves the reference into a new shared owner (no extra reference is taken).
// Needs the interpreter lock. If the control block cannot be allocated, the
// reference is dropped at once and std::bad_alloc propagates (MemoryError).
template <class Handle>
GilHeld<Handle> hold_gil(Handle handle) {
    return GilHeld<Handle>(new Handle(std::move(handle)), GilDeleter<Handle>{});
}

// The common case: any Python object.
inline GilHeld<pybind11::object> hold_py(pybind11::object obj) { return hold_gil(std::move(obj)); }

}  // namespace tovaline::pybind
