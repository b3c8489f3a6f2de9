#pragma once
// Taking the interpreter lock from an engine thread.
//
// A thread Python does not know gets a Python thread state the first time it
// takes the lock and keeps it until the thread ends. Creating and deleting one
// around every call (what a plain PyGILState_Ensure/Release pair or pybind11's
// gil_scoped_acquire does on such a thread) costs more than a small Python node.
// The state is given back when the thread ends, unless the interpreter is
// already finalising; the runtime's threads end at interpreter exit, before that.
// Threads that end while another holds the lock and waits for them would
// deadlock here: engine threads that run Python are joined without the lock.
//
// Code run under the lock runs in the context of the run the thread works for
// (module/run_python_context.hpp), entered once the lock is held and left before
// it is released.

#include <pybind11/pybind11.h>

#include <optional>

#include "module/run_python_context.hpp"
#include "tovaline/core/blocking_region.hpp"

namespace tovaline::pybind {

// Tells the engine's pools whether a thread is waiting for the interpreter lock,
// and whether a thread running Python code holds it (see
// core/shared_lock_probe.hpp): they add no thread that would only wait too, and
// one beside a thread whose Python code blocks. Called once by the module at import.
void report_interpreter_lock_waits();

class PythonLock {
public:
    PythonLock();
    ~PythonLock();
    PythonLock(const PythonLock&) = delete;
    PythonLock& operator=(const PythonLock&) = delete;

private:
    // Python code releases the lock around each of its blocking calls, which
    // is how the engine's pools learn that it blocks. The region also pins a
    // run on a fiber: Python keeps one frame stack per thread, so a run that
    // enters Python must not switch to another run until it has left it.
    std::optional<core::SharedLockRegion> python_code_;
    // Whether this lock attached the thread's state; not when the thread held
    // the lock already (a call into Python nested in another), which takes nothing.
    bool attached_ = false;
    RunContextEntry context_;
};

}  // namespace tovaline::pybind
