#pragma once
// A compiled graph and everything a run of it reads: the checkpoint store, the
// long-term store and the host-owned attachments. One engine may run many
// threads (distinct thread ids) at once; runs share nothing mutable but the
// attachments, which are read once at the start of each run.

#include <asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tovaline/checkpoint/checkpoint_store.hpp"
#include "tovaline/graph/compiler.hpp"
#include "tovaline/graph/graph_event.hpp"
#include "tovaline/graph/node_cache.hpp"
#include "tovaline/graph/node_context.hpp"
#include "tovaline/graph/node_interceptors.hpp"
#include "tovaline/graph/retry_policy.hpp"
#include "tovaline/graph/run_request.hpp"
#include "tovaline/graph/run_result.hpp"
#include "tovaline/graph/run_extensions.hpp"
#include "tovaline/graph/run_seams.hpp"
#include "tovaline/core/json.hpp"
#include "tovaline/core/fork_safe_mutex.hpp"

namespace tovaline::model {
class Tool;
}  // namespace tovaline::model

namespace tovaline::store {
class Store;
}  // namespace tovaline::store

namespace tovaline::graph {

struct EngineSettings;

// Shared when owned through std::shared_ptr (the binding does): a run whose
// caller gave up on it leaves tasks that still run on helper threads holding
// the engine, whose graph they run.
class GraphEngine : public std::enable_shared_from_this<GraphEngine> {
public:
    // Compiles and validates; std::runtime_error listing the errors when the
    // validator finds any.
    static std::unique_ptr<GraphEngine> compile(const json& definition, const NodeContext& context,
                                                std::shared_ptr<checkpoint::CheckpointStore> store = {});
    ~GraphEngine();
    GraphEngine(const GraphEngine&) = delete;
    GraphEngine& operator=(const GraphEngine&) = delete;

    // Runs as `request` asks: from the start, or continuing a saved point of
    // its thread. A resume throws std::runtime_error without a checkpoint
    // store, for a thread without checkpoints, for one with no work left and
    // for a checkpoint id the thread does not have.
    RunResult run(const RunRequest& request);
    // The same for a request made for this call: its input is moved into the
    // run's state instead of copied.
    RunResult run(RunRequest&& request);
    // Awaitable peer of run. The run itself blocks a thread of a process-wide
    // pool, never the awaiting coroutine's executor, and ends early once
    // request.config.cancel_token is cancelled. The request is the run's own
    // copy; the caller keeps the engine alive until the awaitable completes.
    // Name the request before the co_await: g++ 12 destroys a braced
    // temporary inside a co_await expression twice.
    asio::awaitable<RunResult> run_async(RunRequest request);

    void set_checkpoint_store(std::shared_ptr<checkpoint::CheckpointStore> store);
    // The store installed now (may be null); a thread's saved history between
    // runs is read and amended through ThreadHistory(graph(), checkpoint_store()).
    std::shared_ptr<checkpoint::CheckpointStore> checkpoint_store() const;
    void set_store(std::shared_ptr<store::Store> store);
    std::shared_ptr<store::Store> get_store() const;
    // Keeps the tools the compiled context points to alive as long as the engine.
    void own_tools(std::vector<std::unique_ptr<model::Tool>> tools);
    // What a layer above the graph core lends every later run of this engine
    // (see RunExtensions); null removes it. The previous value is released
    // outside the engine's lock: its release may enter Python.
    template <class T>
    void set_extension(std::shared_ptr<const T> value) {
        std::shared_ptr<const void> previous;
        std::lock_guard lock(attachments_mutex_);
        previous = extensions_.set<T>(std::move(value));
    }
    template <class T>
    std::shared_ptr<const T> extension() const {
        std::lock_guard lock(attachments_mutex_);
        return extensions_.get<T>();
    }
    // The seams of later runs (see RunSeams): entries under names of their
    // own, in the order added; adding a name again replaces its entry in
    // place, removing a name that is absent does nothing. std::invalid_argument
    // for an empty name or factory, or a null observer. What a change releases
    // is released outside the engine's lock: its release may enter Python.
    void add_provider_call_interceptor(std::string name, ProviderCallInterceptorFactory factory);
    void remove_provider_call_interceptor(std::string_view name);
    void add_tool_call_interceptor(std::string name, ToolCallInterceptorFactory factory);
    void remove_tool_call_interceptor(std::string_view name);
    void add_run_observer(std::string name, std::shared_ptr<const RunObserver> observer);
    void remove_run_observer(std::string_view name);
    // What answers the model calls of later runs in place of the nodes'
    // providers, inside the provider-call interceptors; null: the providers.
    void set_provider_interposition(std::shared_ptr<const model::ProviderInterposition> interposition);
    // The interceptors around every node call of later runs; null: none.
    void set_node_interceptors(std::shared_ptr<const NodeInterceptors> interceptors) {
        swap_slot(node_interceptors_, std::move(interceptors));
    }

    // How many tasks of a step run at once: the run's own thread and up to
    // workers - 1 of the runtime's helper threads. 1 (the default, and what
    // values below 1 become): tasks take turns on the run's own thread.
    // std::runtime_error while a run is in flight.
    void set_worker_count(std::size_t workers);
    // One worker per hardware thread (4 when that is unknown).
    void set_worker_count_auto();
    std::size_t worker_count() const;

    // Retry policies: per node, then the engine default, then the definition's.
    // std::invalid_argument for a node the graph does not have.
    void set_retry_policy(const RetryPolicy& policy);
    void set_node_retry_policy(const std::string& node_name, const RetryPolicy& policy);

    // Result caching for pure nodes (see docs/engine.md).
    void set_node_cache_enabled(const std::string& node_name, bool enabled, CacheKeyPolicy policy);
    void clear_node_cache();
    void set_node_cache_max_entries(std::uint64_t max_entries);
    const NodeCache& node_cache() const noexcept { return *node_cache_; }

    const std::string& get_graph_name() const noexcept { return graph_name_; }
    const CompiledGraph& graph() const noexcept { return graph_; }

private:
    explicit GraphEngine(CompiledGraph graph, std::shared_ptr<checkpoint::CheckpointStore> store);
    class RunInFlight;
    // run(): `config_to_take` is request.config when the caller handed the request over, else null.
    RunResult run_request(const RunRequest& request, RunConfig* config_to_take);

    // Replaces an attachment under the lock and releases the previous one after
    // it: the release may enter Python, which must never happen under our lock.
    void change_settings(const std::function<void(EngineSettings&)>& change);
    void change_seams(const std::function<void(RunSeams&)>& change);
    int require_node(const std::string& node_name, const char* operation) const;

    template <class T>
    void swap_slot(T& slot, T value) {
        {
            std::lock_guard lock(attachments_mutex_);
            std::swap(slot, value);
        }
    }

    // Declaration order is destruction order reversed: the extensions go last.
    std::vector<std::unique_ptr<model::Tool>> owned_tools_;  // outlives the graph whose nodes use them
    mutable core::ForkSafeMutex<std::mutex> attachments_mutex_{"GraphEngine"};
    RunExtensions extensions_;
    std::shared_ptr<const RunSeams> seams_;
    std::shared_ptr<const NodeInterceptors> node_interceptors_;
    std::string graph_name_;
    CompiledGraph graph_;
    std::shared_ptr<checkpoint::CheckpointStore> checkpoint_store_;
    std::shared_ptr<store::Store> store_;
    std::shared_ptr<const EngineSettings> settings_;
    std::shared_ptr<NodeCache> node_cache_;
    // Runs in flight: a run counts itself in under attachments_mutex_, where
    // it reads the worker count and set_worker_count looks at the count, and
    // out without the lock.
    std::atomic<std::size_t> runs_in_flight_{0};
    std::size_t worker_count_ = 1;  // under attachments_mutex_
};

}  // namespace tovaline::graph
