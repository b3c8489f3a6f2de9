#pragma once
// graph::ThreadPaused -> tovaline_engine.ThreadPausedError (thread_id, node,
// checkpoint_id); graph::NotInterrupted -> tovaline_engine.NotInterruptedError
// (thread_id). Both are RuntimeErrors.

#include <exception>

namespace tovaline::pybind {

void translate_thread_refusals(std::exception_ptr error);

}  // namespace tovaline::pybind
