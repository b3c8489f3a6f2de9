#include "module/python_lock.hpp"

#include <atomic>
#include <exception>

#include "module/thread_parking.hpp"
#include "tovaline/core/run_host_context.hpp"
#include "tovaline/core/shared_lock_probe.hpp"

namespace tovaline::pybind {

namespace {

// The thread's threading.Thread object, made with its state, and what deletes it.
//
// Python code that asks threading for the current thread (asyncio.run, logging,
// threading.local users) makes a dummy Thread object for a thread it did not
// start, and parks the dummy's remover in one of the thread's locals: when the
// thread's state is cleared, the remover takes threading's registry lock. In the
// child of a fork() the interpreter clears the states of all the parent's other
// threads before threading replaces that lock, so a child whose parent had
// another thread inside the lock at the fork (starting a Thread or a Timer, say)
// waits for it forever. The remover is kept here instead, dropped only when this
// thread itself ends; a child, in which this thread does not exist, never runs it.
//
// CPython 3.13 keeps the remover in threading._thread_local_info under the name
// below; an interpreter that keeps no such remover needs nothing kept.
class ThreadObjectRemover {
public:
    // With the lock held, on the thread whose state was just made.
    void take() {
        PyObject* threading = PyImport_ImportModule("threading");
        PyObject* thread = threading == nullptr ? nullptr : PyObject_CallMethod(threading, "current_thread", nullptr);
        PyObject* locals = thread == nullptr ? nullptr : PyObject_GetAttrString(threading, "_thread_local_info");
        if (locals != nullptr && PyObject_HasAttrString(locals, kRemoverName) == 1) {
            remover_ = PyObject_GetAttrString(locals, kRemoverName);
            if (remover_ != nullptr && PyObject_DelAttrString(locals, kRemoverName) != 0) Py_CLEAR(remover_);
        }
        // Failing, the thread runs Python code as before, only without the child's protection.
        if (PyErr_Occurred() != nullptr) PyErr_Clear();
        Py_XDECREF(locals);
        Py_XDECREF(thread);
        Py_XDECREF(threading);
    }

    // With the lock held: the thread's object leaves threading's registry now.
    void drop() { Py_CLEAR(remover_); }

private:
    static constexpr const char* kRemoverName = "_track_dummy_thread_ref";
    PyObject* remover_ = nullptr;
};

// Owns the thread state this module made for its thread.
class ThreadStateKeeper {
public:
    // Called without the lock by a thread Python has no state for: makes one,
    // counted once more than any caller will release, so no release deletes it.
    void keep() {
        PyGILState_Ensure();
        thread_object_.take();
        PyEval_SaveThread();
        kept_ = true;
    }

    ~ThreadStateKeeper() {
        if (!kept_ || !Py_IsInitialized() || Py_IsFinalizing()) return;
        PyThreadState* state = PyGILState_GetThisThreadState();
        if (state == nullptr) return;
        // The last release of the state: it is cleared and deleted with the lock held.
        // Taking the lock, or Python code run meanwhile (the thread object's
        // remover waits for threading's lock), may meet the interpreter
        // finalising, which ends the thread by an unwind no destructor may pass
        // on: the thread parks instead. The C API calls throw nothing else.
        auto release = [this, state] {
            PyEval_RestoreThread(state);
            thread_object_.drop();
            PyGILState_Release(PyGILState_UNLOCKED);
        };
        (void)run_catching_all_but_forced_unwind(release, park_until_process_exit);
    }

private:
    bool kept_ = false;
    ThreadObjectRemover thread_object_;
};

thread_local ThreadStateKeeper keeper;

// Threads inside PyGILState_Ensure: waiting for the lock, or about to take it.
std::atomic<int> lock_waiters{0};

// The value of PyThreadState::state while the thread holds the lock
// (_Py_THREAD_ATTACHED of CPython's internal pystate header). The interpreter
// sets it on taking the lock and clears it on every release, blocking calls included.
constexpr int kThreadAttached = 1;
static_assert(PY_VERSION_HEX >= 0x030D0000, "PyThreadState::state is the interpreter's from 3.13");

bool holds_interpreter_lock(const void* thread_state) noexcept {
    auto* state = static_cast<PyThreadState*>(const_cast<void*>(thread_state));
    return std::atomic_ref<int>(state->state).load(std::memory_order_relaxed) == kThreadAttached;
}

}  // namespace

void report_interpreter_lock_waits() {
    core::set_shared_lock_probe([]() noexcept { return lock_waiters.load(std::memory_order_relaxed) > 0; },
                                &holds_interpreter_lock);
}

PythonLock::PythonLock() {
    // Counted from the start: a new thread first waits for the lock inside keep().
    lock_waiters.fetch_add(1, std::memory_order_relaxed);
    auto take = [this] {
        PyThreadState* state = PyGILState_GetThisThreadState();
        if (state == nullptr) {
            keeper.keep();
            state = PyGILState_GetThisThreadState();
        }
        // The state is the thread's for its life, and outlives the region.
        python_code_.emplace(state);
        // What PyGILState_Ensure does for a state that already exists, without
        // its count: the keeper's (or the interpreter's, for a thread it
        // started) keeps the state alive, so no release may delete it.
        if (PyThreadState_GetUnchecked() == state) return;
        PyEval_RestoreThread(state);
        attached_ = true;
    };
    // The interpreter is finalising and ends this thread, an engine thread it
    // does not wait for, rather than hand it the lock; unwinding the run or task
    // this thread works for would drop Python objects without the lock. It
    // parks instead, as a daemon thread ends: quietly.
    if (std::exception_ptr failure = run_catching_all_but_forced_unwind(take, park_until_process_exit)) {
        lock_waiters.fetch_sub(1, std::memory_order_relaxed);
        std::rethrow_exception(failure);
    }
    lock_waiters.fetch_sub(1, std::memory_order_relaxed);
    context_.enter(core::RunHostContextScope::current());
}

PythonLock::~PythonLock() {
    context_.leave();
    if (attached_) PyEval_SaveThread();
}

}  // namespace tovaline::pybind
