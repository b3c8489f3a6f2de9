#pragma once
// Outcomes of awaitable runs on their way to their loop's thread. An outcome
// that arrives while the loop has not yet taken the earlier ones joins them: a
// burst of runs finishing costs the loop one wake-up and the completing thread
// one turn of the interpreter lock, not one of each per run. On the loop's
// thread each future is resolved through the module's _safe_set_future_result
// or _safe_set_future_exception, so a future already done (cancelled) stays as
// it is. Outcomes for a closed loop are dropped.

#include <pybind11/pybind11.h>

#include <exception>

#include "module/holders.hpp"
#include "tovaline/graph/run_result.hpp"

namespace tovaline::pybind {

// Called without the interpreter lock, from any thread.
void deliver_to_loop(const GilHeld<pybind11::object>& loop, GilHeld<pybind11::object> future, std::exception_ptr error,
                     graph::RunResult result);

}  // namespace tovaline::pybind
