// Checkpoints, pending writes and the checkpoint store interface.
#include "checkpoint/bindings.hpp"
#include "module/initialisers.hpp"
#include "module/package_errors.hpp"
#include "tovaline/checkpoint/thread_claim.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

namespace {

// checkpoint::ThreadBusy -> tovaline_engine.ThreadBusyError (a RuntimeError),
// carrying thread_id, the owner's state and the seconds to wait before trying
// again; checkpoint::ClaimLost -> tovaline_engine.ThreadClaimLostError (a
// RuntimeError), carrying thread_id.
void translate_thread_claims(std::exception_ptr error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const checkpoint::ThreadBusy& busy) {
        const char* owner = busy.owner() == checkpoint::ClaimOwner::running ? "running" : "unresponsive";
        const py::object retry_after =
            busy.retry_after() ? py::object(py::float_(static_cast<double>(busy.retry_after()->count()) / 1000.0))
                               : py::object(py::none());
        raise_package_error("ThreadBusyError", busy.what(), busy.thread_id(), owner, retry_after);
    } catch (const checkpoint::ClaimLost& lost) {
        raise_package_error("ThreadClaimLostError", lost.what(), lost.thread_id());
    }
}

}  // namespace

void init_checkpoint(pybind11::module_& m) {
    py::register_exception_translator(&translate_thread_claims);
    bind_checkpoints(m);
    bind_checkpoint_stores(m);
}

}  // namespace tovaline::pybind
