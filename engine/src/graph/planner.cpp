// The run's planner: applying a step's results and routing to the next step.
#include "tovaline/graph/planner.hpp"

#include <algorithm>
#include <stdexcept>

#include "tovaline/core/message_text.hpp"

namespace tovaline::graph {

// ---- state -------------------------------------------------------------------

StateWriter::StateWriter(std::shared_ptr<const ChannelLayout> layout, bool counts_appends)
    : state(layout), appended_(counts_appends ? layout->size() : 0) {
    // Starting from mark_saved, every append channel's count begins at 0.
    mark_saved();
}

void StateWriter::mark_saved() noexcept {
    // Only the lists of append channels are counted: another list is stored
    // whole, and when unchanged found where the run's previous save put it.
    const auto& channels = state.layout->channels();
    // appended_ is empty when counts_appends is false, so then no channel is counted; -1 marks a
    // channel whose count is not kept.
    for (std::size_t i = 0; i < appended_.size(); ++i) appended_[i] = channels[i].reducer == "append" ? 0 : -1;
}

// A channel's reducer is resolved on its first write and kept for the rest of the run.
const Reducer& StateWriter::reducer(std::size_t channel) {
    // Lookup order: the bitmask of layout-made reducers for the first 64 channels, then the run's
    // cache, then the layout's made reducer, then the registry by name. Layout-made reducers of
    // the first 64 channels are only marked in bits and never copied into reducers_.
    constexpr std::size_t kMarked = 64;
    const ChannelLayout& layout = *state.layout;
    if (channel < kMarked && (layout_reducers_ >> channel & 1U) != 0) return layout.reducer_made(channel);
    if (!reducers_.empty() && reducers_[channel]) return *reducers_[channel];
    const auto* made = layout.reducer_as_made(channel);
    if (made != nullptr && channel < kMarked) {
        // Setting this bit lets later writes to the channel return at the first check.
        layout_reducers_ |= std::uint64_t{1} << channel;
        return **made;
    }
    const auto& declared = layout.channels()[channel];
    // Channels at index 64 or above cannot be marked, so their layout-made reducer is cached in
    // reducers_ like a registry one.
    std::shared_ptr<const Reducer> found = made != nullptr ? *made : ReducerRegistry::instance().find(declared.reducer);
    if (!found) {
        throw std::runtime_error("reducer " + core::quote(declared.reducer) + " of channel " + core::quote(declared.name) +
                                 " is not registered");
    }
    // Sized on first need, so a run whose reducers all come from the bitmask never allocates the
    // vector.
    if (reducers_.empty()) reducers_.resize(layout.size());
    reducers_[channel] = std::move(found);
    return *reducers_[channel];
}

void StateWriter::apply(ChannelWrite write, std::string_view who) { apply(write.channel, std::move(write.value), write.mode, who); }

// An unknown channel throws before anything changes, naming the writer. The append count covers a
// lent list plus the elements held locally: with 3 lent and current [a], size_before is 4;
// appending [b, c] makes current [a, b, c], so the count grows by 3 + 3 - 4 = 2.
void StateWriter::apply(std::string_view channel, json&& value, ChannelWrite::Mode mode, std::string_view who) {
    const int index = state.layout->index_of(channel);
    if (index < 0) throw std::runtime_error(std::string(who) + " wrote to " + core::quote(channel) +
                                            ", which is not a channel of the graph");
    const auto i = static_cast<std::size_t>(index);
    // A list lent to the run takes appends after it, shared as it is; any
    // other write needs the value whole, or replaces it.
    const checkpoint::SharedList* lent = state.lent(i);
    json& current = state.values[i];
    const std::int64_t lent_size = lent ? lent->size() : 0;
    // Only an append onto a list keeps the count of added elements.
    std::int64_t uncounted = -1;
    // Without counting, the count is written to a local throwaway, so the code below needs no
    // separate branch.
    std::int64_t& appended = appended_.empty() ? uncounted : appended_[i];
    const std::int64_t size_before = current.is_array() ? lent_size + static_cast<std::int64_t>(current.size()) : -1;
    // A non-array value can't have its appends counted, so the channel's count is marked unknown.
    if (size_before < 0) appended = -1;
    if (mode == ChannelWrite::Mode::OVERWRITE) {
        // An explicit overwrite bypasses the reducer; let_go drops any lent list so the new value
        // stands whole.
        state.let_go(i);
        current = std::move(value);
        appended = -1;
    } else {
        const Reducer& merge = reducer(i);
        switch (merge.kind) {
            case Reducer::Kind::Overwrite:
                state.let_go(i);
                current = std::move(value);
                appended = -1;
                break;
            case Reducer::Kind::Append:
                try {
                    append_in_place(current, value);
                } catch (const std::runtime_error& e) {
                    // The error is rethrown with the writer and channel prefixed, so the caller
                    // sees where the bad append came from.
                    throw std::runtime_error(std::string(who) + ", channel " + core::quote(channel) + ": " + e.what());
                }
                if (appended >= 0) appended += lent_size + static_cast<std::int64_t>(current.size()) - size_before;
                break;
            case Reducer::Kind::Custom: {
                json& whole = state.own(i);
                // The custom function receives the whole value from state.own(i) and its result
                // replaces it; the append count becomes unknown.
                whole = merge.fn(whole, value);
                appended = -1;
                break;
            }
        }
    }
    // Every write, whatever its mode, raises the channel's version and the global version by one.
    ++state.versions[i];
    ++state.global_version;
}

// Null means nothing to apply and yields nullptr; a non-object throws. Every key is checked before
// any write, so a bad key leaves the state untouched.
const json::object_t* StateWriter::channel_members(const ChannelLayout& layout, const json& values, std::string_view who) {
    if (values.is_null()) return nullptr;
    if (!values.is_object()) throw std::invalid_argument(std::string(who) + " must be an object {channel: value}");
    // The members themselves: items() would make a key text per member, and two for an empty object.
    const auto& members = values.get_ref<const json::object_t&>();
    for (const auto& [channel, value] : members) {
        if (layout.index_of(channel) < 0) {
            throw std::invalid_argument(std::string(who) + " names " + core::quote(channel) +
                                        ", which is not a channel of the graph");
        }
    }
    return &members;
}

void StateWriter::apply_object(const json& values, std::string_view who) {
    const json::object_t* members = channel_members(*state.layout, values, who);
    if (members == nullptr) return;
    // Values are copied from the const object, and each goes through the channel's reducer.
    for (const auto& [channel, value] : *members) apply(channel, json(value), ChannelWrite::Mode::REDUCE, who);
}

// This overload moves each value out, leaving the caller's object with moved-from members.
void StateWriter::apply_object(json&& values, std::string_view who) {
    if (channel_members(*state.layout, values, who) == nullptr) return;
    for (auto& [channel, value] : values.get_ref<json::object_t&>()) {
        apply(channel, std::move(value), ChannelWrite::Mode::REDUCE, who);
    }
}

void StateWriter::restore(const checkpoint::Checkpoint& checkpoint) {
    restore(checkpoint.channel_values, checkpoint.lent_lists, checkpoint.channel_versions);
}

void StateWriter::restore(checkpoint::Checkpoint&& checkpoint) {
    restore(std::move(checkpoint.channel_values), std::move(checkpoint.lent_lists), checkpoint.channel_versions);
}

// Stored channels not in the layout are ignored, and channels the checkpoint lacks keep their
// values. Versions are reset to 0 and set only from integer entries; the global version is their
// sum, so {a: 2, b: 3} gives 5.
void StateWriter::restore(json values, checkpoint::LentLists lists, const json& versions) {
    // One pass over each stored object (ordered objects find by linear search).
    if (values.is_object()) {
        for (auto& [name, value] : values.get_ref<json::object_t&>()) {
            const int index = state.layout->index_of(name);
            if (index < 0) continue;
            // let_go comes before the assignment so a list lent earlier doesn't outlive the
            // restored value.
            state.let_go(static_cast<std::size_t>(index));
            state.values[static_cast<std::size_t>(index)] = std::move(value);
        }
    }
    for (auto& [name, list] : lists) {
        const int index = state.layout->index_of(name);
        if (index >= 0) state.lend(static_cast<std::size_t>(index), std::move(list));
    }
    // Counting restarts here, so later append counts measure only what was added after the
    // checkpoint.
    mark_saved();  // the restored values are the checkpoint's
    std::fill(state.versions.begin(), state.versions.end(), 0);
    if (versions.is_object()) {
        for (const auto& [name, version] : versions.items()) {
            const int index = state.layout->index_of(name);
            if (index >= 0 && version.is_number_integer()) state.versions[static_cast<std::size_t>(index)] = version.get<std::uint64_t>();
        }
    }
    state.global_version = 0;
    for (auto version : state.versions) state.global_version += version;
}

json StateWriter::values_object() const {
    return channel_object(*state.layout, [&](std::size_t i) { return state.value(i); });
}

// Unlent values are moved out; each lent channel instead adds its name and state.share_added(i) to
// `lists` and takes a null placeholder. give_back must run afterwards before the state is used
// again.
json StateWriter::take_values(checkpoint::LentLists& lists, std::size_t room) {
    return channel_object(
        *state.layout,
        [&](std::size_t i) -> json {
            if (!state.lent(i)) return std::move(state.values[i]);
            lists.emplace_back(state.layout->channels()[i].name, state.share_added(i));
            return nullptr;  // the list's place among the channels
        },
        room);
}

// Relies on `values` holding one member per channel in layout order; lent channels are skipped, so
// their null placeholders never overwrite state.
void StateWriter::give_back(json& values) noexcept {
    // By position: the members are the channels in layout order, as channel_object built them.
    auto& members = members_of(values);
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (!state.lent(i)) state.values[i] = std::move(members[i].second);
    }
}

json StateWriter::versions_object() const {
    return channel_object(*state.layout, [&](std::size_t i) { return json(state.versions[i]); });
}

// ---- routing -----------------------------------------------------------------

namespace {

// Joins the quoted route keys with ", " for the unknown-route error.
std::string route_list(const CompiledEdge& edge) {
    std::string list;
    for (const auto& [key, target] : edge.routes) list += (list.empty() ? "" : ", ") + core::quote(key);
    return list;
}

// Hands `reached` the node `edge` leads to, if it leads to one now: its name
// and its index (CompiledEdge::target_node). Names are the graph's own, never
// copied: routing a step allocates nothing.
template <class Reached>
void follow_edge(const CompiledEdge& edge, const std::string& node, const GraphState& state,
                 BarrierProgress& barriers, const Reached& reached) {
    // Plain edges always reach their target. A conditional edge follows the first route whose key
    // equals the condition's result, or throws listing the routes. A barrier with sources {a, b}
    // records a when it completes without firing, and fires once b completes too.
    switch (edge.kind) {
        case CompiledEdge::Kind::Plain:
            reached(edge.target, edge.target_node);
            return;
        case CompiledEdge::Kind::Conditional: {
            // The condition is looked up on every traversal, so a missing registration only shows
            // when this edge is routed.
            auto condition = ConditionRegistry::instance().find(edge.condition);
            if (!condition) throw std::runtime_error("condition " + core::quote(edge.condition) +
                                                     " is not registered");
            const std::string key = condition->fn(state);
            for (std::size_t r = 0; r < edge.routes.size(); ++r) {
                if (edge.routes[r].first == key) {
                    reached(edge.routes[r].second, edge.route_nodes[r]);
                    return;
                }
            }
            throw std::runtime_error("condition " + core::quote(edge.condition) + " after node " +
                                     core::quote(node) + " returned " + core::quote(key) +
                                     ", which is not one of its routes (" + route_list(edge) + ")");
        }
        case CompiledEdge::Kind::Barrier: {
            auto& done = barriers[edge.path];
            done.insert(node);
            const bool all = std::all_of(edge.sources.begin(), edge.sources.end(),
                                         [&](const std::string& source) { return done.count(source) > 0; });
            if (all) {
                // Clearing the progress lets the barrier fire again in a later step, counting its
                // sources from scratch.
                barriers.erase(edge.path);
                reached(edge.target, edge.target_node);
            }
            return;
        }
    }
}

// Where node `index` (-1 for __start__), named `node`, leads by edges, in edge
// order; a node two edges lead to is reached twice.
template <class Reached>
void route_from_index(const CompiledGraph& graph, int index, const std::string& node, const GraphState& state,
                      BarrierProgress& barriers, const Reached& reached) {
    // Index -1 selects the edges leaving __start__.
    const auto& edges = index < 0 ? graph.edges_from_start : graph.edges_from_node[static_cast<std::size_t>(index)];
    for (std::size_t e : edges) follow_edge(graph.edges[e], node, state, barriers, reached);
}

}  // namespace

void route_from(const CompiledGraph& graph, const std::string& node, const GraphState& state,
                BarrierProgress& barriers, std::vector<std::string>& targets) {
    // Targets are deduplicated by name, in the order first reached; barrier progress is updated as
    // edges are followed.
    route_from_index(graph, graph.node_index(node), node, state, barriers, [&targets](const std::string& target, int) {
        if (std::find(targets.begin(), targets.end(), target) == targets.end()) targets.push_back(target);
    });
}

void schedule(std::vector<Task>& tasks, int target, const std::string& target_name, const std::string& from) {
    // Reaching __end__ schedules nothing.
    if (target == CompiledEdge::kEndNode) return;
    if (target < 0) throw std::runtime_error(core::quote(from) + " routed to " + core::quote(target_name) +
                                             ", which is not a node of the graph");
    // At most one routed task per node is kept; a sent task for the same node, which has an input,
    // doesn't block it.
    for (const auto& task : tasks) {
        if (task.node == target && !task.send_input) return;
    }
    tasks.push_back(Task{target, std::nullopt});
}

const std::string& start_node_name() {
    // A static lets routing pass the start name by reference without building a string on each
    // call.
    static const std::string name(START_NODE);
    return name;
}

std::vector<Task> start_tasks(const CompiledGraph& graph, const ChannelState& state, BarrierProgress& barriers) {
    std::vector<Task> tasks;
    start_tasks(graph, state, barriers, tasks);
    return tasks;
}

void start_tasks(const CompiledGraph& graph, const ChannelState& state, BarrierProgress& barriers, std::vector<Task>& tasks) {
    // Clears the caller's vector so it can be reused from step to step.
    tasks.clear();
    const std::string& start = start_node_name();
    // schedule() keeps one task per node reached.
    route_from_index(graph, -1, start, GraphState(state), barriers,
                     [&](const std::string& target, int index) { schedule(tasks, index, target, start); });
}

void apply_result(StateWriter& writer, NodeResult& result, std::string_view who) {
    // The node's own writes go first, then its command's updates, each in order; values are moved
    // out, so the result is consumed.
    for (auto& write : result.writes) writer.apply(write.channel, std::move(write.value), write.mode, who);
    if (result.command) {
        for (auto& write : result.command->updates) writer.apply(write.channel, std::move(write.value), write.mode, who);
    }
}

std::vector<Task> next_tasks(const CompiledGraph& graph, const ChannelState& state, BarrierProgress& barriers,
                             const std::vector<Task>& tasks, const std::function<NodeResult&(std::size_t)>& result_of) {
    std::vector<Task> next;
    next_tasks(graph, state, barriers, tasks, result_of, next);
    return next;
}

void next_tasks(const CompiledGraph& graph, const ChannelState& state, BarrierProgress& barriers,
                const std::vector<Task>& tasks, const std::function<NodeResult&(std::size_t)>& result_of,
                std::vector<Task>& next) {
    // Routing decisions are made against a view of the state after the step's writes.
    const GraphState view(state);
    next.clear();
    std::vector<Task> sent;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        NodeResult& r = result_of(i);
        const std::string& node = graph.nodes[static_cast<std::size_t>(tasks[i].node)].name;
        // A non-empty goto replaces the node's edges entirely, so any barrier it feeds gets no
        // progress from this node in this step.
        if (r.command && !r.command->goto_node.empty()) {
            schedule(next, graph.target_index(r.command->goto_node), r.command->goto_node, node);
        } else {
            route_from_index(graph, tasks[i].node, node, view, barriers,
                             [&](const std::string& target, int index) { schedule(next, index, target, node); });
        }
        for (auto& send : r.sends) {
            const int index = graph.node_index(send.target_node);
            if (index < 0) {
                throw std::runtime_error("node " + core::quote(node) + " sent work to " +
                                         core::quote(send.target_node) +
                                         ", which is not a node of the graph");
            }
            // Sends are not deduplicated: two sends to one node make two tasks, each with its own
            // moved input.
            sent.push_back(Task{index, std::move(send.input)});
        }
    }
    // Sent tasks follow all routed tasks, so schedule() only ever deduplicates routed tasks
    // against each other.
    next.insert(next.end(), std::make_move_iterator(sent.begin()), std::make_move_iterator(sent.end()));
}

}  // namespace tovaline::graph
