#pragma once
// The future an awaitable run returns: an asyncio.Future of the caller's loop
// whose cancel() also cancels the run's token. Overriding cancel() reaches every
// way a future is cancelled (the caller, an awaiting task, gather) at the moment
// it happens, without a done-callback per run: such a callback costs the loop a
// scheduled call for every run that simply finishes.

#include <pybind11/pybind11.h>

#include <memory>

#include "tovaline/core/cancel_token.hpp"

namespace tovaline::pybind {

// With the interpreter lock.
pybind11::object make_run_future(const pybind11::object& loop, std::shared_ptr<core::CancelToken> token);

}  // namespace tovaline::pybind
