// Awaitable runs: the synchronous executor on a pool thread, so the awaiting
// coroutine's executor (the shared async runtime thread) is never blocked for the
// length of a run.

#include <cstddef>

#include "tovaline/core/blocking_pool.hpp"
#include "tovaline/graph/engine.hpp"

namespace tovaline::graph {
namespace {

// Runs in flight at once; more wait their turn. A run occupies its thread for
// its whole length (nodes block on Python, tools and models).
constexpr std::size_t kAwaitableRunThreads = 32;

core::BlockingPool& awaitable_run_pool() {
    static core::BlockingPool pool(kAwaitableRunThreads);
    return pool;
}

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
    return core::run_blocking<RunResult>(awaitable_run_pool(), [this, &thread_id, &resume_value, &sink] {
        return resume(thread_id, resume_value, sink);
    });
}

void stop_awaitable_runs() { awaitable_run_pool().stop_and_join(); }

}  // namespace tovaline::graph
