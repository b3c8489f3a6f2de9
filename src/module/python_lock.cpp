#include "module/python_lock.hpp"

#include <cxxabi.h>

#include <atomic>

#include "module/thread_parking.hpp"
#include "tovaline/core/run_host_context.hpp"
#include "tovaline/core/shared_lock_probe.hpp"

namespace tovaline::pybind {

namespace {

// Owns the thread state this module made for its thread.
class ThreadStateKeeper {
public:
    // Called without the lock by a thread Python has no state for: makes one,
    // counted once more than any caller will release, so no release deletes it.
    void keep() {
        PyGILState_Ensure();
        PyEval_SaveThread();
        kept_ = true;
    }

    ~ThreadStateKeeper() {
        if (!kept_ || !Py_IsInitialized() || Py_IsFinalizing()) return;
        PyThreadState* state = PyGILState_GetThisThreadState();
        if (state == nullptr) return;
        // The last release of the state: it is cleared and deleted with the lock held.
        PyEval_RestoreThread(state);
        PyGILState_Release(PyGILState_UNLOCKED);
    }

private:
    bool kept_ = false;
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

// The forced unwind's handler binds a reference to no object: see call_python_or_park.
[[gnu::no_sanitize("null")]] PythonLock::PythonLock() {
    // Counted from the start: a new thread first waits for the lock inside keep().
    lock_waiters.fetch_add(1, std::memory_order_relaxed);
    try {
        if (PyGILState_GetThisThreadState() == nullptr) keeper.keep();
        // The state is the thread's for its life, and outlives the region.
        python_code_.emplace(PyGILState_GetThisThreadState());
        state_ = PyGILState_Ensure();
    } catch (abi::__forced_unwind&) {
        // The interpreter is finalising and ends this thread, an engine thread
        // it does not wait for, rather than hand it the lock; unwinding the run
        // or task this thread works for would drop Python objects without the
        // lock. It parks here instead, as a daemon thread ends: quietly.
        park_until_process_exit();
    }
    lock_waiters.fetch_sub(1, std::memory_order_relaxed);
    context_.enter(core::RunHostContextScope::current());
}

PythonLock::~PythonLock() {
    context_.leave();
    PyGILState_Release(state_);
}

}  // namespace tovaline::pybind
