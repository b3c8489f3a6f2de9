#pragma once
// RunResult as callers use it after every run. A run's result is made outside
// the binding library's instance registry (module/fast_calls.hpp): its
// __init__ tells a result that holds its record by the holder, as the
// library's tells it by the registry. `.output`, read after most runs, is read
// directly for an object of exactly the class, without the library's
// dispatcher; any other object goes to the getter the library bound, with its
// errors.

#include <pybind11/pybind11.h>

namespace tovaline::pybind {

// Replaces `cls.__init__` and the getter of `cls.output`, both bound already,
// by the entries above; their texts (and so the type stubs) stay the library's.
void install_run_result_entries(const pybind11::handle& cls);

}  // namespace tovaline::pybind
