#pragma once
// What a node sees of its run while it runs: the run's dispatch metadata
// (RunContext) and the per-call input bundle (NodeInput) that carries it with
// the state view. The engine builds and owns both for one dispatch; nodes
// change state only by returning writes, sends and commands.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tovaline/core/cancel_token.hpp"
#include "tovaline/core/interceptor_chain.hpp"
#include "tovaline/core/json.hpp"
#include "tovaline/graph/channels.hpp"
#include "tovaline/graph/graph_event.hpp"
#include "tovaline/graph/run_extensions.hpp"

namespace tovaline::checkpoint {
class CheckpointStore;
class ThreadClaim;
}  // namespace tovaline::checkpoint

namespace tovaline::store {
class Store;
}  // namespace tovaline::store

namespace tovaline::graph {

class UsageAccumulator;

struct NodeInput;
struct NodeResult;
// The interceptors around every node call of a run (see node_interceptors.hpp,
// which completes the types an interceptor needs).
using NodeInterceptors = core::InterceptorChain<asio::awaitable<NodeResult>(NodeInput)>;

// Per-run dispatch metadata; the engine fills it and updates `identity.step`
// at the top of every superstep.
struct RunContext {
    // Which run this is and where it stands.
    struct Identity {
        std::string thread_id;
        std::string run_id;
        std::string trace_id;
        std::string owner_scope;
        std::int32_t step = 0;
        std::uint8_t stream_mode = 255;
    };
    // What ends the run early: its caller's token, its budget token, its
    // deadline, and the ceiling on model tokens (0: none).
    struct Stop {
        std::shared_ptr<core::CancelToken> cancel_token;
        std::shared_ptr<core::CancelToken> budget_cancel_token;
        std::optional<std::chrono::steady_clock::time_point> deadline;
        std::uint64_t model_token_budget = 0;
    };
    // What the run lends its nodes.
    struct Services {
        std::shared_ptr<store::Store> store;
        // The run's checkpoint store (empty: none), where a subgraph node keeps
        // its nested run's checkpoints.
        std::shared_ptr<checkpoint::CheckpointStore> checkpoints;
        // The run's claim on its thread, under which a nested run saves too (null: none).
        std::shared_ptr<const checkpoint::ThreadClaim> claim;
        // Token usage: the run's own total (shared with its subgraphs) and the
        // caller's accumulator across runs (RunConfig.usage; may be empty).
        std::shared_ptr<UsageAccumulator> usage;
        std::shared_ptr<UsageAccumulator> caller_usage;
        // What the layers above the graph core lend the run (see RunExtensions).
        RunExtensions extensions;
        // The interceptors around the run's node calls (null: none); a
        // subgraph's nested run gets them too.
        std::shared_ptr<const NodeInterceptors> node_interceptors;
        // The run itself: a nested run holds it, with what it lends (its graph,
        // its stream), while tasks its caller gave up on may still run.
        std::weak_ptr<const void> run;
    };
    // For the task a resumed run continues with; empty for every other task.
    struct Resume {
        std::optional<json> value;  // the human's answer
        // The task resumes a pause its own node raised (NodeInterrupt), not one
        // taken before the node (interrupt_before).
        bool own_pause = false;
        // For a task that paused inside a subgraph: the nested run's pause
        // checkpoint that resuming continues from.
        std::string nested_checkpoint_id;
    };

    Identity identity;
    Stop stop;
    Services services;
    Resume resume;
};

// The per-call input of GraphNode::run.
struct NodeInput {
    const GraphState* state = nullptr;
    const RunContext* ctx = nullptr;
    const EventSink* stream_cb = nullptr;  // null when the run does not stream
    // Which of the step's tasks of this node the call belongs to (0: the
    // first): Sends can start one node several times in a step.
    std::uint32_t task_ordinal = 0;
};

}  // namespace tovaline::graph
