#pragma once
// RunResult as callers use it after every run. A run's result is made outside
// the binding library's instance registry (module/fast_calls.hpp): its
// __init__ tells a result that holds its record by the holder, as the
// library's tells it by the registry.

#include <pybind11/pybind11.h>

namespace tovaline::pybind {

// Replaces `cls.__init__`, bound already, by the entry above; its text (and so
// the type stubs) stays the library's.
void install_run_result_entries(const pybind11::handle& cls);

}  // namespace tovaline::pybind
