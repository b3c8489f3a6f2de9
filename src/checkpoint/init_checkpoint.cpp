// Checkpoints, pending writes and the checkpoint store interface.
#include "checkpoint/bindings.hpp"
#include "module/imports.hpp"
#include "module/initialisers.hpp"
#include "tovaline/checkpoint/thread_claim.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

namespace {

// checkpoint::ThreadBusy -> tovaline_engine.ThreadBusyError (a RuntimeError), carrying thread_id.
void translate_thread_busy(std::exception_ptr error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const checkpoint::ThreadBusy& busy) {
        try {
            const py::object type = tovaline_package().attr("ThreadBusyError");
            const py::object raised = type(busy.what(), busy.thread_id());
            PyErr_SetObject(type.ptr(), raised.ptr());
        } catch (py::error_already_set& failed) {
            failed.restore();
        }
    }
}

}  // namespace

void init_checkpoint(pybind11::module_& m) {
    py::register_exception_translator(&translate_thread_busy);
    bind_checkpoints(m);
    bind_checkpoint_stores(m);
}

}  // namespace tovaline::pybind
