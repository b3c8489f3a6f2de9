// GraphEngine's runtime knobs: the worker pool, retry policies and the node
// result cache. All run with the interpreter lock held.
#include <pybind11/functional.h>

#include "graph/bind_engine.hpp"
#include "tovaline/graph/engine.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

using graph::CacheKeyPolicy;
using graph::CacheScope;
using graph::GraphEngine;

// Attaches the engine's tuning methods to the GraphEngine class that bind_graph_engine creates,
// and is called from there once the state operations are bound. The class holder is a shared_ptr,
// so engines from compile() are co-owned by Python.
void bind_engine_tuning(py::class_<GraphEngine, std::shared_ptr<GraphEngine>>& cls) {
    // Bound straight to the member function, so any handling of n beyond conversion from a Python
    // int is done by GraphEngine::set_worker_count. A non-int argument raises TypeError from
    // pybind11 before the engine is touched.
    cls.def("set_worker_count", &GraphEngine::set_worker_count, py::arg("n"),
            "Resize (or install) the engine-owned worker pool used for parallel fan-out.\n\n"
            "**compile() default is set_worker_count(1)**: there is no engine-owned pool and fan-out branches dispatch "
            "inline on the coroutine's own executor. That is cheap for sequential or single-Send workloads and safe "
            "for nodes holding non-thread-safe state. Call this with N >= 2 to opt into real CPU parallelism for "
            "multi-Send fan-out or multi-outgoing edges (e.g. set_worker_count(4) for a 4-way Send). See also "
            "set_worker_count_auto().\n\nMust be called before any run(). Values < 1 clamp to 1. Resizing mid-run is a "
            "hard error.");
    cls.def("set_worker_count_auto", &GraphEngine::set_worker_count_auto,
            "Opt into a hardware_concurrency()-sized worker pool for parallel fan-out (fallback 4 if the platform fails "
            "to detect). Equivalent to set_worker_count(hardware_concurrency()).\n\nThe compile() default is one "
            "worker: fan-out runs serially until this or set_worker_count(N) is called. Must be called before any "
            "run().");
    // The policy argument reaches the engine through pybind11's type conversion, so an object of
    // another type raises TypeError and leaves the current default unchanged.
    cls.def("set_retry_policy", &GraphEngine::set_retry_policy, py::arg("policy"),
            "Install the runtime default retry policy after compile.");
    cls.def("set_node_retry_policy", &GraphEngine::set_node_retry_policy, py::arg("node_name"), py::arg("policy"),
            "Override the runtime retry policy for one node.");
    // A lambda instead of the member, so that Python passes only a cache scope rather than a whole
    // key policy.
    cls.def(
        "set_node_cache_enabled",
        [](GraphEngine& self, const std::string& node_name, bool enabled, CacheScope scope) {
            // Starts from a default-constructed CacheKeyPolicy and replaces only its scope. Every
            // other field keeps its default, and Python cannot reach those fields through this
            // call.
            CacheKeyPolicy policy;
            policy.scope = scope;
            self.set_node_cache_enabled(node_name, enabled, policy);
        },
        py::arg("node_name"), py::arg("enabled"), py::arg("scope") = CacheScope::Execution,
        "Opt a node into result caching. The executor hashes the input state and replays a cached NodeResult on hit, "
        "skipping the node's run(input) entirely. Off by default — only enable for pure nodes (deterministic, no side "
        "effects). Streaming runs (run_stream) bypass the cache for the affected node because cached hits cannot "
        "replay LLM_TOKEN events. Cache entries are execution-local; cross-run Pass CacheScope.Reusable only for a "
        "node proven independent of tenant, provider, Store, tools, credentials, and resume context.");
    // Bound directly, with no arguments. Only the stored results are affected, and the enable
    // flags set through set_node_cache_enabled stay as they are.
    cls.def("clear_node_cache", &GraphEngine::clear_node_cache,
            "Drop all cached NodeResults. Per-node enable state is preserved. Useful between bench iterations or after "
            "external state changes the cached results would no longer reflect.");
    cls.def("set_node_cache_max_entries", &GraphEngine::set_node_cache_max_entries, py::arg("max_entries"),
            "Set the global cache entry bound. Zero preserves unbounded behavior. Lowering the value evicts "
            "least-recently-used entries immediately.");
    // Builds a new dict on each call, so the numbers it holds do not change with later cache
    // activity. Call it again to see fresh counts.
    cls.def(
        "node_cache_stats",
        [](const GraphEngine& self) {
            // Takes a const reference to the engine's cache, so reading the stats never alters the
            // cache's entries or its counters.
            const auto& cache = self.node_cache();
            py::dict stats;
            stats["size"] = cache.size();
            stats["hits"] = cache.hit_count();
            stats["misses"] = cache.miss_count();
            stats["evictions"] = cache.eviction_count();
            // Reads back the bound passed to set_node_cache_max_entries, where zero stands for no
            // bound.
            stats["max_entries"] = cache.max_entries();
            return stats;
        },
        "Return cache size, hits, misses, evictions, and entry bound.");
}

}  // namespace tovaline::pybind
