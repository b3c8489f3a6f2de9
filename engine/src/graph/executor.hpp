#pragma once
// The superstep executor: one object per run (see docs/engine.md).

#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "tovaline/checkpoint/checkpoint.hpp"
#include "tovaline/checkpoint/checkpoint_store.hpp"
#include "tovaline/graph/compiler.hpp"
#include "tovaline/graph/node_cache.hpp"
#include "tovaline/graph/node_interceptors.hpp"
#include "tovaline/graph/retry_policy.hpp"
#include "tovaline/graph/graph_event.hpp"
#include "tovaline/graph/registries.hpp"
#include "tovaline/graph/run_config.hpp"
#include "tovaline/graph/run_result.hpp"

namespace asio {
class thread_pool;
}  // namespace asio

namespace tovaline::graph {

// Knobs installed on an engine after compile, by node index. Runs share one
// immutable copy; a setter installs a new one.
struct RuntimeSettings {
    std::optional<RetryPolicy> retry;          // the engine's default
    std::map<int, RetryPolicy> node_retry;     // per-node overrides
    std::map<int, CacheKeyPolicy> cached;      // nodes opted into result caching
};

// What a run reads besides its configuration, copied once at its start.
struct RunAttachments {
    std::shared_ptr<CheckpointStore> checkpoints;
    std::shared_ptr<Store> store;
    std::shared_ptr<UsageAccumulator> usage;  // a subgraph's: its parent's; empty: the run makes its own
    RunExtensions extensions;
    std::shared_ptr<const NodeInterceptors> node_interceptors;  // null: nodes are called directly
    std::shared_ptr<const RuntimeSettings> settings;  // null: none installed (a nested run)
    std::shared_ptr<NodeCache> cache;                 // null: no caching
    std::shared_ptr<asio::thread_pool> workers;       // null: tasks run one after another
};

// Channel state plus what applying writes to it needs: the reducers, resolved
// on first use and kept for the rest of the run.
class StateWriter {
public:
    explicit StateWriter(std::shared_ptr<const ChannelLayout> layout);

    ChannelState state;
    // Applies one write; `who` names the writer in errors ("node 'a'", "run input").
    void apply(ChannelWrite write, const std::string& who);
    void apply_object(const json& values, const std::string& who);
    // Loads values and versions from a checkpoint (channels it lacks keep their defaults).
    void restore(const Checkpoint& checkpoint);
    json values_object() const;
    json versions_object() const;
    // The values as an object, moved out: the state is unusable afterwards.
    json take_values();

private:
    const Reducer& reducer(std::size_t channel);
    std::vector<std::shared_ptr<const Reducer>> reducers_;
};

// Appends where a completed node (or __start__) leads by edges to `targets`
// (once each; __end__ is left out). Barrier progress is kept in `barriers`
// (edge path -> sources completed since it last fired).
void route_from(const CompiledGraph& graph, const std::string& node, const GraphState& state,
                std::map<std::string, std::set<std::string>>& barriers, std::vector<std::string>& targets);

std::int64_t now_ms();

// Where a resumed run continues: a saved checkpoint of the run's thread and the
// human's answer (null for none).
struct ResumePoint {
    Checkpoint checkpoint;
    json resume_value;
};

// The thread that keeps the checkpoints of the run nested in subgraph node
// `node` of a run of `thread_id`.
std::string nested_thread_id(const std::string& thread_id, const std::string& node);

// Runs from `__start__`, or from `resume` when it is given.
RunResult run_graph(const CompiledGraph& graph, const RunConfig& config, const RunMetadata& metadata,
                    const EventSink* sink, const RunAttachments& attachments, const ResumePoint* resume = nullptr);

}  // namespace tovaline::graph
