// Awaitable runs: the synchronous executor on a pool thread, so the awaiting
// coroutine's executor (the shared async runtime thread) is never blocked for the
// length of a run.

#include "tovaline/core/runtime.hpp"
#include "tovaline/graph/engine.hpp"

namespace tovaline::graph {
namespace {

core::PacedPool& awaitable_run_pool() { return core::Runtime::instance().awaitable_runs(); }

}  // namespace

// Plain functions returning the pool's awaitable: the work (with its copy of the
// configuration) lives in exactly one coroutine frame, run_blocking's.
asio::awaitable<RunResult> GraphEngine::run_async(RunConfig config) {
    return core::run_blocking<RunResult>(awaitable_run_pool(), [this, config = std::move(config)] { return run(config); });
}

asio::awaitable<RunResult> GraphEngine::run_stream_async(RunConfig config, EventSink sink) {
    return core::run_blocking<RunResult>(awaitable_run_pool(), [this, config = std::move(config), sink = std::move(sink)] {
        return run_stream(config, sink);
    });
}

asio::awaitable<RunResult> GraphEngine::resume_async(const std::string& thread_id, const json& resume_value,
                                                     const EventSink& sink) {
    // Copied: the pool's thread may outlive the awaiting frame (a loop destroyed mid-run).
    return core::run_blocking<RunResult>(awaitable_run_pool(), [this, thread_id, resume_value, sink] {
        return resume(thread_id, resume_value, sink);
    });
}

}  // namespace tovaline::graph
