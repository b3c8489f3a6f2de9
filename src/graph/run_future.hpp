#pragma once
// The future an awaitable run returns: an asyncio.Future of the caller's loop
// whose cancel() cancels the run's token. Overriding cancel() reaches every
// way a future is cancelled (the caller, an awaiting task, gather) at the moment
// it happens, without a done-callback per run: such a callback costs the loop a
// scheduled call for every run that simply finishes.
//
// The future itself is cancelled once the run has ended, as a task is once its
// coroutine has: a stopped run still keeps what its tasks finished, and the
// caller's next turn on the thread, started as soon as the awaiting code hears
// the cancel, must find all of it.

#include <pybind11/pybind11.h>

#include <memory>

#include "tovaline/core/cancel_token.hpp"

namespace tovaline::pybind {

// With the interpreter lock.
pybind11::object make_run_future(const pybind11::object& loop, std::shared_ptr<core::CancelToken> token);

// Cancels `future`, a run's future whose cancel() was called, now that its run
// has ended; false for any other future, which takes the run's outcome.
bool end_cancelled_run(const pybind11::object& future);

}  // namespace tovaline::pybind
