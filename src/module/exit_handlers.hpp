#pragma once
// Process-wide threads that may run Python code (the executors of core::Runtime)
// must be stopped and joined while the interpreter still exists: a thread that
// waits for the interpreter lock during finalisation never gets it, and joining
// it would hang the exit.

#include <pybind11/pybind11.h>

namespace tovaline::pybind {

// Registers `stop` with Python's atexit; it runs with the interpreter lock
// released, so work that needs the lock to finish can finish. Needs the lock.
template <class Stop>
void stop_at_interpreter_exit(Stop stop) {
    pybind11::module_::import("atexit").attr("register")(pybind11::cpp_function([stop]() {
        pybind11::gil_scoped_release release;
        stop();
    }));
}

}  // namespace tovaline::pybind
