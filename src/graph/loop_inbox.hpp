#pragma once
// Outcomes (and stream events) of awaitable runs on their way to their loop's thread.
//
// Each loop with runs in flight watches one event descriptor (loop.add_reader).
// A run thread hands its outcome over without the interpreter lock: it queues
// the outcome and, unless the loop has already been signalled, writes to the
// descriptor. A burst of runs finishing costs the loop one wake-up and the run
// threads no turn of the interpreter lock. On the loop's thread each future is
// resolved unless it is already done (cancelled), as the module's
// _safe_set_future_result and _safe_set_future_exception do. When its last run
// is resolved the loop stops watching the descriptor.
// The futures waiting for an outcome and the callbacks of streams are kept by
// the loop's reader, not by the inbox or the runs: a loop dropped without being
// closed is collected like any other, and its runs' outcomes go nowhere. A loop that closes (or is collected)
// with runs in flight drops its watch; their outcomes are dropped then, or on
// arrival.

#include <pybind11/pybind11.h>

#include <cstdint>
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

// With the interpreter lock: future.done().
bool future_done(const pybind11::object& future);

// Where the outcome of one run goes: the inbox of its loop, and its future's
// ticket there.
struct OutcomeAddress {
    std::shared_ptr<LoopInbox> inbox;
    std::uint64_t ticket = 0;
};

// On the loop's thread, with the interpreter lock: `future`, of the running
// `loop`, waits in the loop's inbox for the outcome of one run; `callback`
// (unless None) receives the run's events there.
OutcomeAddress await_outcome(const pybind11::object& loop, const pybind11::object& future,
                             const pybind11::object& callback = pybind11::none());

// From any thread, without the interpreter lock: an event of the streaming run
// whose outcome goes to `ticket` of `to`, for its callback on the loop's thread.
// Events go in the order they are handed in, before the run's outcome, and are
// not held back. An exception of the callback goes to the loop's exception
// handler.
void deliver_event(const std::weak_ptr<LoopInbox>& to, std::uint64_t ticket, const graph::GraphEvent& event);

// From any thread, without the interpreter lock: the outcome of the run whose
// future waits at `to`. `owner` is released on the loop's thread once the
// future is resolved.
void deliver_to_loop(OutcomeAddress to, std::exception_ptr error, graph::RunResult result,
                     GilHeld<pybind11::object> owner);

}  // namespace tovaline::pybind
