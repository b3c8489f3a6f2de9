/*
 * Compares the calling thread's interpreter with the process's main one and raises an ImportError
 * otherwise, so the import stops before anything is kept.
 */
#include "module/main_interpreter_only.hpp"

#include <pybind11/pybind11.h>

namespace tovaline::pybind {

void refuse_other_interpreters() {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return;
    throw pybind11::import_error(
        "tovaline_engine._tovaline cannot be imported in a subinterpreter: it runs in the main interpreter only "
        "(the engine's threads and the objects it keeps belong to one interpreter for the process's life)");
}

}  // namespace tovaline::pybind
