#pragma once
// The pool on which provider and tool calls of asynchronous callers block: the
// runtime's (core/runtime.hpp). A call runs with its run's host context, as
// it would on the run's own thread.

#include <utility>

#include "tovaline/core/run_host_context.hpp"
#include "tovaline/core/runtime.hpp"

namespace tovaline::model {

template <class Result, class Work>
asio::awaitable<Result> run_blocking(Work work) {
    return core::run_blocking<Result>(core::Runtime::instance().blocking_calls(),
                                     core::with_run_host_context(std::move(work)));
}

}  // namespace tovaline::model
