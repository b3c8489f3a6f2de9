// ThreadHistory: a thread's saved state, read and amended between runs.
#include "tovaline/graph/thread_history.hpp"

#include <stdexcept>

#include "run_loop.hpp"
#include "required_store.hpp"
#include "stored_records.hpp"
#include "tovaline/checkpoint/checkpoint_facts.hpp"
#include "tovaline/core/message_text.hpp"
#include "tovaline/graph/planner.hpp"

namespace tovaline::graph {

namespace {

// The pause checkpoint of the run nested in the subgraph node that paused at
// `checkpoint`, if it paused inside one. It lives in that node's nested thread,
// whose id is longer than its parent's: following these links always ends.
std::optional<checkpoint::Checkpoint> paused_nested_run(checkpoint::CheckpointStore& store, const checkpoint::Checkpoint& checkpoint, std::string& node) {
    const auto pause = checkpoint::CheckpointFacts::read(checkpoint.metadata).nested_pause;
    if (!pause) return std::nullopt;
    node = pause->node;
    auto nested = store.load_by_id(pause->checkpoint_id);
    if (!nested || !is_nested_thread(nested->thread_id, checkpoint.thread_id, node)) return std::nullopt;
    return nested;
}

// The members of a new object, with room for `count`: an ordered object that
// grows copies its members (their keys are const), values and all.
json::object_t::Container& object_members(json& object, std::size_t count) {
    object = json::object();
    auto& members = static_cast<json::object_t::Container&>(object.get_ref<json::object_t&>());
    members.reserve(count);
    return members;
}

// The values are moved out of `checkpoint`, never copied: a copy recurses
// once per level of a value on the caller's stack, which may be a small thread's.
json nested_state(checkpoint::CheckpointStore& store, checkpoint::Checkpoint& checkpoint) {
    json channels;
    const std::size_t count = checkpoint.channel_values.is_object() ? checkpoint.channel_values.size() : 0;
    auto& by_name = object_members(channels, count);
    if (count > 0) {
        for (auto& [name, value] : checkpoint.channel_values.get_ref<json::object_t&>()) {
            const json& version = member(checkpoint.channel_versions, name);
            json channel;
            auto& members = object_members(channel, 2);
            members.emplace_back("value", std::move(value));
            members.emplace_back("version", version.is_null() ? json(0) : version);
            by_name.emplace_back(name, std::move(channel));
        }
    }
    std::string node;
    auto nested = paused_nested_run(store, checkpoint, node);
    json state;
    auto& members = object_members(state, 8);  // room for a nested state's "node" too
    members.emplace_back("thread_id", checkpoint.thread_id);
    members.emplace_back("checkpoint_id", checkpoint.id);
    members.emplace_back("step", checkpoint.step);
    members.emplace_back("next", checkpoint.next_nodes);
    members.emplace_back("global_version", checkpoint::CheckpointFacts::read(checkpoint.metadata).global_version);
    members.emplace_back("channels", std::move(channels));
    if (nested) {
        json subgraph = nested_state(store, *nested);
        subgraph["node"] = node;  // within the room made for it
        members.emplace_back("subgraph", std::move(subgraph));
    }
    return state;
}

// A checkpoint to fork with everything that goes with it: its pending writes
// and the pause checkpoint of the nested run it paused inside, if any.
struct ForkSource {
    checkpoint::Checkpoint checkpoint;
    std::vector<checkpoint::PendingWrite> writes;
    std::string nested_node;
    std::unique_ptr<ForkSource> nested;
};

// Loads what a fork of `checkpoint` copies and checks every record as a resume
// would, so that a fork never copies what the fork could not resume from.
ForkSource load_fork_source(checkpoint::CheckpointStore& store, checkpoint::Checkpoint checkpoint) {
    check_stored(checkpoint);
    ForkSource source;
    source.writes = store.get_writes(checkpoint.thread_id, checkpoint.id);
    for (const auto& write : source.writes) check_stored(write, checkpoint);
    if (auto nested = paused_nested_run(store, checkpoint, source.nested_node)) {
        source.nested = std::make_unique<ForkSource>(load_fork_source(store, std::move(*nested)));
    }
    source.checkpoint = std::move(checkpoint);
    return source;
}

// Saves a copy of `source` (with its pending writes, and the nested run it
// paused inside, into the matching nested thread) as the latest checkpoint of
// `thread_id`, every save fenced by `claim` (the new thread's); returns the
// copy. The copy of the thread the claim is for is saved last and ends it.
checkpoint::Checkpoint save_fork(checkpoint::CheckpointStore& store, ForkSource source, const std::string& thread_id,
                                 const checkpoint::ThreadClaim& claim) {
    checkpoint::Checkpoint copy = std::move(source.checkpoint);
    const std::string forked_from = copy.thread_id;
    copy.parent_id = copy.id;
    copy.id = checkpoint::Checkpoint::generate_id();
    copy.thread_id = thread_id;
    copy.timestamp = now_ms();
    checkpoint::CheckpointFacts facts;
    facts.source = "fork";
    facts.forked_from = forked_from;
    if (source.nested) {
        // The copy's nested thread is named as the original's: same node, same task.
        std::string nested_thread = thread_id + source.nested->checkpoint.thread_id.substr(forked_from.size());
        const checkpoint::Checkpoint nested_copy = save_fork(store, std::move(*source.nested), nested_thread, claim);
        facts.nested_pause = checkpoint::NestedPause{source.nested_node, nested_copy.id};
    }
    // The copy keeps the original's other metadata.
    facts.write_to(copy.metadata);
    // The writes first: they are read only once their checkpoint is there.
    for (const auto& write : source.writes) store.put_writes_in_run(thread_id, copy.id, write, &claim);
    checkpoint::RunSaveHints hints;
    hints.ends_claim = thread_id == claim.thread_id();
    store.save_in_run(copy, hints, &claim);
    return copy;
}

}  // namespace

std::optional<ThreadState> ThreadHistory::get_state(const std::string& thread_id) const {
    if (!store_) return std::nullopt;
    auto latest = store_->load_latest_lent(thread_id);
    if (!latest) return std::nullopt;
    ThreadState read{nested_state(*store_, *latest), std::move(latest->lent_lists)};
    return read;
}

std::vector<checkpoint::Checkpoint> ThreadHistory::get_state_history(const std::string& thread_id, int limit) const {
    if (limit < 0) throw std::invalid_argument("get_state_history: limit must be non-negative");
    if (!store_) return {};
    return store_->list(thread_id, limit);
}

void ThreadHistory::update_state(const std::string& thread_id, const json& values, const std::string& as_node) {
    if (!values.is_object()) throw std::invalid_argument("update_state: values must be an object {channel: value}");
    std::vector<ChannelWrite> writes;
    writes.reserve(values.size());
    for (const auto& [channel, value] : values.items()) writes.push_back(ChannelWrite{channel, value});
    update_state_writes(thread_id, writes, as_node);
}

void ThreadHistory::update_state_writes(const std::string& thread_id, const std::vector<ChannelWrite>& writes,
                                        const std::string& as_node) {
    checkpoint::CheckpointStore& store = require_store(store_, "update_state");
    if (!as_node.empty() && graph_.node_index(as_node) < 0) {
        throw std::invalid_argument("update_state: as_node " + core::quote(as_node) + " is not a node of the graph");
    }
    for (const auto& write : writes) {
        if (graph_.channels->index_of(write.channel) < 0) {
            throw std::invalid_argument("update_state: " + core::quote(write.channel) +
                                        " is not a channel of the graph");
        }
    }
    // A running turn would save over the update: refused while one holds the
    // thread. The claim is taken with the load and ended by the update's save.
    const std::shared_ptr<checkpoint::ThreadClaim> claim = store.claim_thread(thread_id);
    StateWriter writer(graph_.channels);
    checkpoint::Checkpoint next;
    // Pending Sends stay listed among the next nodes, first in the metadata as
    // update checkpoints have always stored them.
    checkpoint::CheckpointFacts carried;
    next.step = -1;  // a thread without checkpoints: nothing has run yet, as for a run's input checkpoint
    auto latest = store.load_latest_claimed(*claim);
    if (latest) {
        check_stored(*latest);
        writer.restore(*latest);
        next.parent_id = latest->id;
        next.next_nodes = latest->next_nodes;
        next.barrier_state = latest->barrier_state;
        next.step = latest->step;
        carried.sends = checkpoint::CheckpointFacts::read(latest->metadata).sends;
    }
    const std::string who =
        as_node.empty() ? std::string("update_state") : "update_state as node " + core::quote(as_node);
    for (const auto& write : writes) writer.apply(write, who);
    if (!as_node.empty()) {
        // The update stands for that node having run: the run continues where its edges lead.
        std::vector<std::string> targets;
        route_from(graph_, as_node, GraphState(writer.state), next.barrier_state, targets);
        next.next_nodes.clear();
        for (const auto& target : targets) {
            if (target != END_NODE) next.next_nodes.push_back(target);
        }
        carried.sends.reset();
    }
    carried.write_to(next.metadata);
    next.id = checkpoint::Checkpoint::generate_id();
    next.thread_id = thread_id;
    next.channel_values = writer.values_object();
    next.channel_versions = writer.versions_object();
    next.current_node = as_node;
    next.interrupt_phase = checkpoint::CheckpointPhase::Updated;
    checkpoint::CheckpointFacts facts;
    facts.source = "update";
    facts.global_version = writer.state.global_version;
    facts.write_to(next.metadata);
    next.timestamp = now_ms();
    checkpoint::RunSaveHints hints;
    hints.ends_claim = true;
    store.save_in_run(next, hints, claim.get());
    store.sync();
}

std::string ThreadHistory::fork(const std::string& source_thread_id, const std::string& new_thread_id,
                              const std::string& checkpoint_id) {
    checkpoint::CheckpointStore& store = require_store(store_, "fork");
    if (new_thread_id.empty()) throw std::invalid_argument("fork: the new thread id is empty");
    if (new_thread_id == source_thread_id) throw std::invalid_argument("fork: the new thread id is the source thread id");
    // The source may have a turn running (what it saved so far is copied); the new thread may not.
    const std::shared_ptr<checkpoint::ThreadClaim> claim = store.claim_thread(new_thread_id);
    store.take_claim(*claim);
    std::optional<checkpoint::Checkpoint> source =
        checkpoint_id.empty() ? store.load_latest(source_thread_id) : store.load_by_id(checkpoint_id);
    if (!source || source->thread_id != source_thread_id) {
        throw std::runtime_error("fork: thread " + core::quote(source_thread_id) + " has no checkpoint" +
                                 (checkpoint_id.empty() ? std::string() : " " + core::quote(checkpoint_id)));
    }
    if (store.load_latest(new_thread_id)) {
        throw std::runtime_error("fork: thread " + core::quote(new_thread_id) + " already has checkpoints");
    }
    // Every record is checked before the first is saved: a refused fork leaves no partial copy behind.
    const std::string id = save_fork(store, load_fork_source(store, std::move(*source)), new_thread_id, *claim).id;
    store.sync();
    return id;
}

}  // namespace tovaline::graph
