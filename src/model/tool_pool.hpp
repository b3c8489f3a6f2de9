#pragma once
// The process-wide pool that runs the blocking `execute` of Python tools marked
// for offloading (tovaline_engine.AsyncTool), so that a slow tool does not hold
// the engine thread that runs its node.

#include "tovaline/core/blocking_pool.hpp"

#include <cstddef>
#include <optional>

namespace tovaline::pybind {

// Thread count from TOVALINE_TOOL_THREADS (null: unset): its leading decimal
// integer when that lies in 1..1024, else 32.
std::size_t tool_thread_count(const char* setting);

// The pool, created on first use with tool_thread_count() threads. A failure to
// create it propagates, and the next call tries again. std::runtime_error once
// the pool was stopped (the interpreter is exiting).
core::BlockingPool& tool_thread_pool();

// The size the pool was created with; empty while it does not exist.
std::optional<std::size_t> tool_thread_pool_size();

// Stops the pool (work not yet started is dropped) and joins its threads.
// Call without the interpreter lock: a running tool may need it to finish.
void stop_tool_thread_pool();

}  // namespace tovaline::pybind
