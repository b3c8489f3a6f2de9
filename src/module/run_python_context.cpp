#include "module/run_python_context.hpp"

#include <utility>

#include "module/python_lock.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

namespace {

// What a run keeps of Python: read and written only with the interpreter lock
// (but for its destruction, which takes it when the thread does not hold it).
struct RunPythonContext {
    RunPythonContext(PyObject* copied, PyThreadState* caller) noexcept : context(copied), callers_thread(caller) {}
    ~RunPythonContext();
    RunPythonContext(const RunPythonContext&) = delete;
    RunPythonContext& operator=(const RunPythonContext&) = delete;

    PyObject* context;              // a strong reference
    PyThreadState* callers_thread;  // a synchronous run's caller, which keeps its own context; else null
    bool entered = false;           // `context` itself is entered, on some thread
};

// The run whose context (or a copy of it) this thread runs in, through an
// entry: a call into Python nested in one that entered it enters nothing.
// A thread runs one run's Python code at a time: a fiber that has entered
// Python is pinned to its thread until it leaves.
thread_local const RunPythonContext* entered_here = nullptr;

RunPythonContext::~RunPythonContext() {
    // At interpreter exit there is no lock to take and no reference worth dropping.
    if (!Py_IsInitialized() || Py_IsFinalizing()) return;
    // Most often dropped where the run was made, the lock held (this thread
    // has a Python thread state attached): nothing to take.
    if (PyThreadState_GetUnchecked() != nullptr) {
        Py_DECREF(context);
        return;
    }
    PythonLock gil;
    Py_DECREF(context);
}

std::shared_ptr<void> copy_current_context(PyThreadState* callers_thread) {
    PyObject* context = PyContext_CopyCurrent();
    if (context == nullptr) throw py::error_already_set();
    return std::make_shared<RunPythonContext>(context, callers_thread);
}

// Keeps an error the caller has pending out of the way of the calls made meanwhile.
class PendingError {
public:
    PendingError() noexcept : error_(PyErr_GetRaisedException()) {}
    ~PendingError() { PyErr_SetRaisedException(error_); }
    PendingError(const PendingError&) = delete;
    PendingError& operator=(const PendingError&) = delete;

private:
    PyObject* error_;
};

}  // namespace

std::shared_ptr<void> context_for_awaitable_run() { return copy_current_context(nullptr); }

std::shared_ptr<void> context_for_synchronous_run() { return copy_current_context(PyThreadState_Get()); }

void RunContextEntry::enter(const std::shared_ptr<void>& run) noexcept {
    if (!run || entered_ != nullptr) return;
    auto* target = static_cast<RunPythonContext*>(run.get());
    if (target == entered_here) return;
    if (target->callers_thread != nullptr) {
        if (target->callers_thread != PyThreadState_Get()) enter_copy(run);
        return;
    }
    if (target->entered) {
        enter_copy(run);
        return;
    }
    {
        const PendingError pending;
        if (PyContext_Enter(target->context) != 0) PyErr_Clear();
        else entered_ = Py_NewRef(target->context);
    }
    if (entered_ == nullptr) {
        enter_copy(run);  // entered by code other than ours
        return;
    }
    target->entered = true;
    run_ = target;
    outer_ = std::exchange(entered_here, target);
}

void RunContextEntry::enter_copy(const std::shared_ptr<void>& run) noexcept {
    if (!run || entered_ != nullptr) return;
    auto* target = static_cast<RunPythonContext*>(run.get());
    {
        const PendingError pending;
        PyObject* copy = PyContext_Copy(target->context);
        if (copy == nullptr || PyContext_Enter(copy) != 0) {
            // Out of memory: the code runs in the thread's own context.
            Py_XDECREF(copy);
            PyErr_Clear();
            return;
        }
        entered_ = copy;
    }
    run_ = target;
    outer_ = std::exchange(entered_here, target);
}

void RunContextEntry::leave() noexcept {
    if (entered_ == nullptr) return;
    auto* target = static_cast<RunPythonContext*>(run_);
    {
        const PendingError pending;
        if (entered_ == target->context) target->entered = false;
        // Refused only when the code left another context entered above it;
        // the thread then stays in that one, as Python would leave it.
        if (PyContext_Exit(entered_) != 0) PyErr_Clear();
        Py_DECREF(std::exchange(entered_, nullptr));
    }
    entered_here = static_cast<const RunPythonContext*>(outer_);
}

RunContextEntry::~RunContextEntry() { leave(); }

namespace {

// A stream callback bound to its run's context: (callback, capsule of the run's value).
PyObject* call_in_copy(PyObject* bound, PyObject* const* args, Py_ssize_t count) {
    auto* run = static_cast<std::shared_ptr<void>*>(PyCapsule_GetPointer(PyTuple_GET_ITEM(bound, 1), nullptr));
    RunContextEntry entry;
    entry.enter_copy(*run);
    return PyObject_Vectorcall(PyTuple_GET_ITEM(bound, 0), args, static_cast<std::size_t>(count), nullptr);
}

PyMethodDef call_in_copy_def{"stream_callback_in_run_context", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_in_copy)),
                             METH_FASTCALL, nullptr};

}  // namespace

py::object in_copies_of_run_context(std::shared_ptr<void> run, py::object callback) {
    py::capsule value(new std::shared_ptr<void>(std::move(run)),
                      [](void* held) { delete static_cast<std::shared_ptr<void>*>(held); });
    // A plain function bound to a tuple, which the collector sees into: a
    // callback that refers to its loop must not keep a dropped loop alive.
    const py::tuple bound = py::make_tuple(std::move(callback), std::move(value));
    PyObject* function = PyCFunction_New(&call_in_copy_def, bound.ptr());
    if (function == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(function);
}

}  // namespace tovaline::pybind
