#pragma once
// What a node sees while it runs: a read-only view of the graph state, the run's
// dispatch metadata, and the input bundle that carries both. The engine builds
// and owns all three for one dispatch; nodes change state only by returning
// writes, sends and commands.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tovaline/core/cancel_token.hpp"
#include "tovaline/core/interceptor_chain.hpp"
#include "tovaline/graph/graph_event.hpp"
#include "tovaline/graph/run_extensions.hpp"
#include "tovaline/core/json.hpp"

namespace tovaline::model {
struct ChatMessage;
}  // namespace tovaline::model

namespace tovaline::checkpoint {
class CheckpointStore;
}  // namespace tovaline::checkpoint

namespace tovaline::store {
class Store;
}  // namespace tovaline::store

namespace tovaline::graph {

class UsageAccumulator;

// A declared channel: its reducer's name and the value it holds before any write.
struct ChannelDeclaration {
    std::string name;
    std::string reducer = "overwrite";
    json default_value;
};

// The channels of a compiled graph, in declaration order, with a name index.
class ChannelLayout {
public:
    explicit ChannelLayout(std::vector<ChannelDeclaration> channels);

    const std::vector<ChannelDeclaration>& channels() const noexcept { return channels_; }
    std::size_t size() const noexcept { return channels_.size(); }
    // Position of a channel, or -1 when the graph does not declare it.
    int index_of(std::string_view name) const noexcept;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::vector<ChannelDeclaration> channels_;
    std::unordered_map<std::string, int, Hash, std::equal_to<>> index_;
};

// The live channel values of one run: one value and one version per channel,
// indexed like the layout. Versions grow by one per applied write.
struct ChannelState {
    explicit ChannelState(std::shared_ptr<const ChannelLayout> layout);

    std::shared_ptr<const ChannelLayout> layout;
    std::vector<json> values;
    std::vector<std::uint64_t> versions;
    std::uint64_t global_version = 0;  // the sum of `versions`

    // {"channels": {name: {"value": v, "version": n}}, "global_version": g}
    json serialize() const;
};

// An object with one member per channel, in layout order, built without the
// per-insert key search of ordered objects (layout names are distinct).
template <class ValueAt>
json channel_object(const ChannelLayout& layout, ValueAt value_at) {
    json out = json::object();
    auto& members = static_cast<json::object_t::Container&>(out.get_ref<json::object_t&>());
    members.reserve(layout.size());
    for (std::size_t i = 0; i < layout.size(); ++i) members.emplace_back(layout.channels()[i].name, value_at(i));
    return out;
}

// Read-only view of the state at the start of the current step. For a task
// started by a Send, the members of the Send's input (when it is an object)
// stand in front of the channels of the same name, and the whole input reads
// as the channel "__input__".
class GraphState {
public:
    explicit GraphState(const ChannelState& state, const json* send_input = nullptr) noexcept
        : state_(&state), send_input_(send_input) {}

    json get(std::string_view channel) const { return value(channel); }
    std::vector<model::ChatMessage> get_messages() const;
    json serialize() const;
    std::vector<std::string> channel_names() const;
    bool has_channel(std::string_view channel) const noexcept { return state_->layout->index_of(channel) >= 0; }
    std::uint64_t channel_version(std::string_view channel) const noexcept;
    std::uint64_t global_version() const noexcept { return state_->global_version; }

    // The value without a copy; null for a channel the graph does not declare.
    const json& value(std::string_view channel) const noexcept;

private:
    const ChannelState* state_;
    const json* send_input_;
};

struct NodeInput;
struct NodeResult;
// The interceptors around every node call of a run (see node_interceptors.hpp,
// which completes the types an interceptor needs).
using NodeInterceptors = core::InterceptorChain<asio::awaitable<NodeResult>(NodeInput)>;

// Per-run dispatch metadata; the engine fills it and updates `step` at the top
// of every superstep.
struct RunContext {
    std::shared_ptr<core::CancelToken> cancel_token;
    std::uint64_t model_token_budget = 0;
    std::string run_id;
    std::string owner_scope;
    std::shared_ptr<core::CancelToken> budget_cancel_token;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::string trace_id;
    std::string thread_id;
    std::int32_t step = 0;
    std::uint8_t stream_mode = 255;
    std::optional<json> resume_value;
    // The task resumes a pause its own node raised (NodeInterrupt), not one
    // taken before the node (interrupt_before).
    bool resumes_own_pause = false;
    std::shared_ptr<store::Store> store;
    // Token usage: the run's own total (shared with its subgraphs) and the
    // caller's accumulator across runs (RunConfig.usage; may be empty).
    std::shared_ptr<UsageAccumulator> usage;
    std::shared_ptr<UsageAccumulator> caller_usage;
    // What the layers above the graph core lend the run (see RunExtensions).
    RunExtensions extensions;
    // The interceptors around the run's node calls (null: none); a subgraph's
    // nested run gets them too.
    std::shared_ptr<const NodeInterceptors> node_interceptors;
    // The run's checkpoint store (empty: none), where a subgraph node keeps its
    // nested run's checkpoints, and for the task that paused inside a subgraph,
    // the nested run's pause checkpoint that resuming continues from.
    std::shared_ptr<checkpoint::CheckpointStore> checkpoints;
    std::string resume_checkpoint_id;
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
