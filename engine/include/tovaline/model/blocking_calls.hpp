#pragma once
// The pool on which provider and tool calls of asynchronous callers block: the
// runtime's (core/runtime.hpp).

#include <utility>

#include "tovaline/core/runtime.hpp"

namespace tovaline::model {

template <class Result, class Work>
asio::awaitable<Result> run_blocking(Work work) {
    return core::run_blocking<Result>(core::Runtime::instance().blocking_calls(), std::move(work));
}

}  // namespace tovaline::model
