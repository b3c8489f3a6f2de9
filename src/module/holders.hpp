#pragma once
// Shared owners of Python objects that engine code may copy and drop on any
// thread: the last release takes the interpreter lock before it drops the
// reference. Holding an object does not make using it safe: callers still take
// the lock before they call it or read from it.

#include <pybind11/pybind11.h>

#include "module/python_lock.hpp"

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
        PythonLock gil;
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

// A shared reference to `native` that also keeps `owner`, its Python object,
// alive. The engine must hold bound objects it uses this way: the methods of a
// Python subclass (a provider, a store) live on the Python object, and once
// Python drops that object the native part alone falls back to the base class
// (a pure virtual call). Needs the interpreter lock.
template <class T>
std::shared_ptr<T> share_with_python(std::shared_ptr<T> native, pybind11::object owner) {
    T* target = native.get();
    auto both = std::make_shared<std::pair<std::shared_ptr<T>, GilHeld<pybind11::object>>>(std::move(native),
                                                                                         hold_py(std::move(owner)));
    return std::shared_ptr<T>(std::move(both), target);
}

// The same for a Python object of a bound class T (empty for None), and for a
// native reference to one that Python passed in (its Python object is found by
// pybind11's own lookup).
template <class T>
std::shared_ptr<T> share_with_python(const pybind11::object& obj) {
    if (obj.is_none()) return nullptr;
    return share_with_python(obj.cast<std::shared_ptr<T>>(), obj);
}

template <class T>
std::shared_ptr<T> share_with_python(std::shared_ptr<T> native) {
    if (!native) return native;
    pybind11::object owner = pybind11::cast(native);
    return share_with_python(std::move(native), std::move(owner));
}

}  // namespace tovaline::pybind
