#pragma once
// The pool on which provider and tool calls of asynchronous callers block.
//
// Header-only, so the graph engine can use the provider and tool interfaces
// without linking the model library.

#include <cstddef>

#include "tovaline/core/blocking_pool.hpp"

namespace tovaline::model {

// Enough threads that parallel branches of a graph do not queue behind each
// other's model calls; idle threads cost only their stacks.
inline constexpr std::size_t kBlockingCallThreads = 32;

inline core::BlockingPool& blocking_calls() {
    static core::BlockingPool pool(kBlockingCallThreads);
    return pool;
}

inline void stop_blocking_calls() { blocking_calls().stop_and_join(); }

template <class Result, class Work>
asio::awaitable<Result> run_blocking(Work work) {
    return core::run_blocking<Result>(blocking_calls(), std::move(work));
}

}  // namespace tovaline::model
