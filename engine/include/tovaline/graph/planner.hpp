#pragma once
// The run's planner: what a finished step does to the state and which tasks run
// next. It calls no node, saves nothing and starts no thread, so every rule of
// routing and of applying writes can be checked on a state alone.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tovaline/checkpoint/checkpoint.hpp"
#include "tovaline/graph/compiler.hpp"
#include "tovaline/graph/registries.hpp"

namespace tovaline::graph {

// Barrier progress: edge path -> sources completed since the barrier last fired.
using BarrierProgress = std::map<std::string, std::set<std::string>>;

// Channel state plus what applying writes to it needs: the reducers, resolved
// on first use and kept for the rest of the run.
class StateWriter {
public:
    // `counts_appends`: whether appended() is kept, which only saves read.
    explicit StateWriter(std::shared_ptr<const ChannelLayout> layout, bool counts_appends = true);

    ChannelState state;
    // Applies one write; `who` names the writer in errors ("node 'a'", "run input").
    void apply(ChannelWrite write, std::string_view who);
    // The same, the write in its parts: no record made or dropped for it.
    void apply(std::string_view channel, json&& value, ChannelWrite::Mode mode, std::string_view who);
    void apply_object(const json& values, std::string_view who);
    // The same, the values moved in.
    void apply_object(json&& values, std::string_view who);
    // Loads values and versions from a checkpoint (channels it lacks keep their
    // defaults); from a checkpoint that is done with, the values are moved.
    void restore(const checkpoint::Checkpoint& checkpoint);
    void restore(checkpoint::Checkpoint&& checkpoint);
    json values_object() const;
    json versions_object() const;
    // The values as an object, moved out: the state is unusable afterwards,
    // until give_back returns them. `room`: members the caller will add. A
    // list lent to the run is lent on in `lists` (its member holds null), the
    // elements the run added to it shared from now on.
    json take_values(checkpoint::LentLists& lists, std::size_t room = 0);
    // Moves back the values take_values took (the object as it was handed out).
    void give_back(json& values) noexcept;

    // For each channel declared with the append reducer, how many elements
    // it added to the channel's list since the state was restored or marked
    // saved, when that is all that was written to it; -1 after any other
    // write, and for every other channel. A checkpoint store then keeps only
    // the added elements (docs/stores.md, "Lists that grow"). Empty for a
    // writer that does not count them.
    const std::vector<std::int64_t>& appended() const noexcept { return appended_; }
    // The state is now what the last checkpoint holds: counts start again.
    void mark_saved() noexcept;

private:
    // The members of `values`, once each names a channel: the state is left as
    // it was when one does not.
    static const json::object_t* channel_members(const ChannelLayout& layout, const json& values, std::string_view who);
    void restore(json values, checkpoint::LentLists lists, const json& versions);
    const Reducer& reducer(std::size_t channel);
    // The channels (of the first 64) whose reducer is the layout's, as made: most
    // runs resolve every reducer there, and keep no list of them.
    std::uint64_t layout_reducers_ = 0;
    // The others' reducers, by channel: made on first need.
    std::vector<std::shared_ptr<const Reducer>> reducers_;
    std::vector<std::int64_t> appended_;
};

// One node to run in a step.
struct Task {
    int node;
    std::optional<json> send_input;  // set for a task started by a Send
};

// START_NODE as a string, made once: every run's first step names it.
const std::string& start_node_name();

// Appends where a completed node (or __start__) leads by edges to `targets`
// (once each; __end__ is left out).
void route_from(const CompiledGraph& graph, const std::string& node, const GraphState& state,
                BarrierProgress& barriers, std::vector<std::string>& targets);

// Appends a task for node index `target` (named `target_name`), reached from
// `from`, unless it is __end__ (CompiledEdge::kEndNode) or already routed to
// in `tasks` (tasks started by a Send do not count).
void schedule(std::vector<Task>& tasks, int target, const std::string& target_name, const std::string& from);

// The first step of a run: where __start__ leads.
std::vector<Task> start_tasks(const CompiledGraph& graph, const ChannelState& state, BarrierProgress& barriers);
// The same in `tasks`, emptied first: storage a run keeps for its steps.
void start_tasks(const CompiledGraph& graph, const ChannelState& state, BarrierProgress& barriers, std::vector<Task>& tasks);

// Applies one task's result to the state: its writes, then its command's
// updates, each moved in. A step applies its tasks' results in task order.
void apply_result(StateWriter& writer, NodeResult& result, std::string_view who);

// The tasks after a step whose writes are applied to `state`. Each task leads
// to its command's goto node when it names one, else where its node's edges
// lead; then come the tasks its Sends start, in order (their inputs are moved
// out of the results).
std::vector<Task> next_tasks(const CompiledGraph& graph, const ChannelState& state, BarrierProgress& barriers,
                             const std::vector<Task>& tasks, const std::function<NodeResult&(std::size_t)>& result_of);
// The same into `next`, emptied first: a run keeps one vector for every step's.
void next_tasks(const CompiledGraph& graph, const ChannelState& state, BarrierProgress& barriers,
                const std::vector<Task>& tasks, const std::function<NodeResult&(std::size_t)>& result_of,
                std::vector<Task>& next);

}  // namespace tovaline::graph
