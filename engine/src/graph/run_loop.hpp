#pragma once
// The superstep run loop: one object per run (see docs/engine.md).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovaline/checkpoint/checkpoint.hpp"
#include "tovaline/checkpoint/checkpoint_store.hpp"
#include "tovaline/graph/compiler.hpp"
#include "tovaline/graph/node_cache.hpp"
#include "tovaline/graph/node_interceptors.hpp"
#include "tovaline/graph/planner.hpp"
#include "tovaline/graph/retry_policy.hpp"
#include "tovaline/graph/graph_event.hpp"
#include "tovaline/graph/registries.hpp"
#include "tovaline/graph/run_config.hpp"
#include "tovaline/graph/run_result.hpp"
#include "tovaline/graph/usage_accumulator.hpp"

namespace tovaline::graph {

// Knobs installed on an engine after compile, by node index. Runs share one
// immutable copy; a setter installs a new one.
struct EngineSettings {
    std::optional<RetryPolicy> retry;          // the engine's default
    std::map<int, RetryPolicy> node_retry;     // per-node overrides
    std::map<int, CacheKeyPolicy> cached;      // nodes opted into result caching
};

// What a run reads besides its configuration, copied once at its start.
struct RunAttachments {
    std::shared_ptr<checkpoint::CheckpointStore> checkpoints;
    // The claim on the thread that every save of the run is made under: the
    // run's own, or for a nested run its root run's (null: none).
    std::shared_ptr<const checkpoint::ThreadClaim> claim;
    std::shared_ptr<store::Store> store;
    std::shared_ptr<UsageAccumulator> usage;  // a subgraph's: its parent's; empty: the run makes its own
    RunExtensions extensions;
    std::shared_ptr<const NodeInterceptors> node_interceptors;  // null: nodes are called directly
    std::shared_ptr<const EngineSettings> settings;  // null: none installed (a nested run)
    std::shared_ptr<NodeCache> cache;                 // null: no caching
    std::size_t workers = 1;                          // tasks of a step that may run at once
    // The configuration's token already stops at the metadata's deadline (a
    // nested run's parent token): the run arms no timer of its own.
    bool token_watches_deadline = false;
    // What owns the graph (the engine, or the run a nested run runs inside):
    // the run holds it while tasks that its caller gave up on still run on
    // helper threads. Empty when nothing is shared (the caller always waits).
    std::shared_ptr<const void> owner;
};

std::int64_t now_ms();

// Where a resumed run continues: a saved checkpoint of the run's thread and the
// human's answer (null for none). The run loads the checkpoint itself, hearing
// its own stop signal, deadline included: a stop that comes while it loads (a
// wait for a busy database) ends the run as its own stop.
struct ResumePoint {
    std::function<checkpoint::Checkpoint()> load;
    json resume_value;
};

// The thread that keeps the checkpoints of the run nested in subgraph node
// `node` of a run of `thread_id`, for the node's task `ordinal` in its step
// (Sends can start it several times): `thread/node` for the first, the id
// threads had before later tasks got their own, `thread/node:task-N` for the
// others.
std::string nested_thread_id(const std::string& thread_id, const std::string& node, std::uint32_t ordinal = 0);

// Whether `nested` is the thread of one of those runs, whichever its task.
bool is_nested_thread(std::string_view nested, const std::string& thread_id, const std::string& node);

// Runs from `__start__`, or from `resume` when it is given. The run keeps
// `attachments` (a caller that has no more use for them moves them in).
RunResult run_graph(const CompiledGraph& graph, const RunConfig& config, const RunMetadata& metadata,
                    const EventSink* sink, RunAttachments&& attachments, const ResumePoint* resume = nullptr);
// The same for a configuration made for this run: its input is moved into the
// run's state instead of copied (the rest is only read).
RunResult run_graph(const CompiledGraph& graph, RunConfig&& config, const RunMetadata& metadata,
                    const EventSink* sink, RunAttachments&& attachments, const ResumePoint* resume = nullptr);

}  // namespace tovaline::graph
