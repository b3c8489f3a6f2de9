#pragma once
// Outcomes (and stream events) of awaitable runs on their way to their loop's thread.
//
// Each loop with runs in flight watches one event descriptor (loop.add_reader).
// A run thread hands its outcome over without the interpreter lock: it queues
// the outcome and, unless the loop has already been signalled, writes to the
// descriptor. A burst of runs finishing costs the loop one wake-up and the run
// threads no turn of the interpreter lock. On the loop's thread each future is
// resolved unless it is already done (cancelled), as the module's
// _safe_set_future_result and _safe_set_future_exception do. When its last run is resolved the loop stops watching the descriptor.
// A loop that closes with runs in flight drops its watch; their outcomes are
// dropped then, or on arrival.

#include <pybind11/pybind11.h>

#include <exception>
#include <memory>

#include "module/holders.hpp"
#include "tovaline/graph/graph_event.hpp"
#include "tovaline/graph/run_result.hpp"

namespace tovaline::pybind {

class LoopInbox;

// With the interpreter lock: resolve `future` unless it is already done
// (cancelled), instead of raising InvalidStateError.
void set_future_result_unless_done(const pybind11::object& future, const pybind11::object& value);
void set_future_exception_unless_done(const pybind11::object& future, const pybind11::object& exception);

// On the loop's thread, with the interpreter lock: the inbox of the running
// loop, counting one more run whose outcome it will receive.
std::shared_ptr<LoopInbox> inbox_of_running_loop(const pybind11::object& loop);

// From any thread, without the interpreter lock: an event of a streaming run
// whose outcome goes to `to`, for `callback` on the loop's thread. Events go in
// the order they are handed in, before the run's outcome, and are not held back.
// An exception of the callback goes to the loop's exception handler.
void deliver_event(const std::weak_ptr<LoopInbox>& to, const GilHeld<pybind11::function>& callback,
                   const graph::GraphEvent& event);

// From any thread, without the interpreter lock: the outcome of one run counted
// by inbox_of_running_loop. `owner` is released on the loop's thread once the
// future is resolved.
void deliver_to_loop(std::shared_ptr<LoopInbox> inbox, GilHeld<pybind11::object> future,
                     std::exception_ptr error, graph::RunResult result, GilHeld<pybind11::object> owner);

}  // namespace tovaline::pybind
