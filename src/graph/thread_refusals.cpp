/*
 * Maps the engine's two thread refusals to package errors, passing each one's message and the
 * fields that identify it. A null error is ignored, and any other exception propagates from the
 * rethrow.
 */
#include "graph/thread_refusals.hpp"

#include "module/package_errors.hpp"
#include "tovaline/graph/thread_refusals.hpp"

namespace tovaline::pybind {

void translate_thread_refusals(std::exception_ptr error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const graph::ThreadPaused& paused) {
        // Only a paused thread also reports its node and checkpoint.
        raise_package_error("ThreadPausedError", paused.what(), paused.thread_id(), paused.node(),
                            paused.checkpoint_id());
    } catch (const graph::NotInterrupted& refused) {
        raise_package_error("NotInterruptedError", refused.what(), refused.thread_id());
    }
}

}  // namespace tovaline::pybind
