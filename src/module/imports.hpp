#pragma once
// Modules the binding reaches on engine threads, imported once per process
// instead of on every call. Attributes are still read at the moment of use, so a
// class or dict that Python code replaces takes effect at once.

#include <pybind11/pybind11.h>

namespace tovaline::pybind {

// The package (tovaline_engine), its extension module (tovaline_engine._tovaline)
// and asyncio. Need the interpreter lock; an import error propagates and the next
// call tries again.
const pybind11::module_& tovaline_package();
const pybind11::module_& extension_module();
const pybind11::module_& asyncio_module();

}  // namespace tovaline::pybind
