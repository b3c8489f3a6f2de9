// Awaitable runs: the synchronous executor on a pool thread, so the awaiting
// coroutine's executor (the shared async runtime thread) is never blocked for the
// length of a run.

#include "tovaline/core/runtime.hpp"
#include "tovaline/graph/engine.hpp"

namespace tovaline::graph {
namespace {

core::PacedPool& awaitable_run_pool() { return core::Runtime::instance().awaitable_runs(); }

}  // namespace

// A plain function returning the pool's awaitable: the work (with its copy of
// the request) lives in exactly one coroutine frame, run_blocking's. The copy
// matters: the pool's thread may outlive the awaiting frame (a loop destroyed
// mid-run).
asio::awaitable<RunResult> GraphEngine::run_async(RunRequest request) {
    return core::run_blocking<RunResult>(awaitable_run_pool(),
                                         [this, request = std::move(request)]() mutable { return run(std::move(request)); });
}

}  // namespace tovaline::graph
