#pragma once
// The module runs in the process's main interpreter only. The binding keeps
// Python objects (classes, interned names, the library's slot functions) once
// per process, and the runtime's threads keep one Python thread state each for
// their lifetime: in any other interpreter those would be another
// interpreter's objects. An isolated subinterpreter is refused by the module's
// declaration already; a legacy one (sharing the interpreter lock, as WSGI
// hosts make them) skips that check, so the module refuses it itself, before
// anything is kept.

namespace tovaline::pybind {

// Raises ImportError (as pybind11::import_error) unless the calling thread is
// in the main interpreter. Needs the interpreter lock.
void refuse_other_interpreters();

}  // namespace tovaline::pybind
