#include "module/imports.hpp"

#include "module/holders.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

namespace {

// Fills `slot` on first use. The slot is a holder, not a bare static object: it is
// destroyed after the interpreter, and then lets go of the reference without
// touching it. Guarded by the interpreter lock, not by a static initialiser: an
// import may release the lock, and a thread waiting on a static's guard while it
// holds the lock would deadlock against it. Two threads may both import; the
// first to finish fills the slot and it is never replaced, so returned
// references stay valid.
const py::module_& imported_once(GilHeld<py::module_>& slot, const char* name) {
    if (!slot) {
        py::module_ module = py::module_::import(name);
        if (!slot) slot = hold_gil(std::move(module));
    }
    return *slot;
}

// Constant-initialised (empty), so no static guard is involved.
constinit GilHeld<py::module_> package_slot;
constinit GilHeld<py::module_> extension_slot;
constinit GilHeld<py::module_> asyncio_slot;

}  // namespace

const py::module_& tovaline_package() { return imported_once(package_slot, "tovaline_engine"); }

const py::module_& extension_module() { return imported_once(extension_slot, "tovaline_engine._tovaline"); }

const py::module_& asyncio_module() { return imported_once(asyncio_slot, "asyncio"); }

}  // namespace tovaline::pybind
