// The in-memory checkpoint store.
#include "tovaline/checkpoint/in_memory_checkpoint_store.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace tovaline::checkpoint {

namespace {

// Copies are made without recursion (see copy_without_recursion): the store is
// called from any thread, one with a small stack too, and a value may nest as
// deep as the engine takes.

PendingWrite copied(const PendingWrite& write) {
    // Each field is set one by one, and the three JSON payloads go through copy_without_recursion.
    // put_writes copies on the way in and get_writes on the way out, so the store keeps entries of
    // its own and hands out copies of them.
    PendingWrite copy;
    copy.task_id = write.task_id;
    copy.task_path = write.task_path;
    copy.node_name = write.node_name;
    copy.writes = copy_without_recursion(write.writes);
    copy.command = copy_without_recursion(write.command);
    copy.sends = copy_without_recursion(write.sends);
    copy.step = write.step;
    copy.timestamp = write.timestamp;
    return copy;
}

}  // namespace

// Builds the checkpoint a reader gets from one kept entry. A plain save keeps its values inside
// the copied checkpoint, so copy_of includes them. A run save keeps them apart in kept.values, so
// copy_of is told to leave them out, and they are rebuilt here channel by channel in saved order.
Checkpoint InMemoryCheckpointStore::loaded(const Kept& kept, bool lend_lists) const {
    Checkpoint checkpoint = copy_of(kept.checkpoint, !kept.values_apart);
    if (kept.values_apart) {
        checkpoint.channel_values = json::object();
        // Members are appended straight to the object's underlying container in kept.values order,
        // with no key lookup each; the names are unique because kept.values was filled from one
        // object's members.
        auto& members = static_cast<json::object_t::Container&>(checkpoint.channel_values.get_ref<json::object_t&>());
        members.reserve(kept.values.size());
        for (const KeptValue& value : kept.values) {
            // A value held whole is copied out of its shared pointer, since later saves may share
            // that same pointer through kept_value.
            if (!value.chain) {
                members.emplace_back(value.channel, copy_without_recursion(*value.whole));
            } else if (lend_lists) {
                // Lending leaves a null placeholder in channel_values and puts the list in
                // lent_lists as segments shared with the store; with_lists_in_place puts such
                // lists back into the values.
                members.emplace_back(value.channel, nullptr);
                checkpoint.lent_lists.emplace_back(value.channel, list_along(checkpoint.thread_id, *value.chain));
            } else {
                // Without lending, the list is rebuilt from its lineages and copied out as one
                // JSON array.
                members.emplace_back(value.channel, list_along(checkpoint.thread_id, *value.chain).whole());
            }
        }
    }
    return checkpoint;
}

// Each link covers the list from the previous link's stop (0 for the first) to its own stop, taken
// from its lineage, whose element 0 sits at list position lineage.start. Example: chain
// [(A,3),(B,5)] with A starting at 0 and B at 3 takes A's elements 0..3, then B's elements 0..2.
// The calls to .at throw std::out_of_range if the thread or a lineage is gone.
SharedList InMemoryCheckpointStore::list_along(const std::string& thread_id, const SegmentChain& chain) const {
    SharedList list;
    const Lineages& lineages = lineages_.at(thread_id);
    std::int64_t from = 0;
    for (const SegmentLink& link : chain) {
        const Lineage& lineage = lineages.at(link.lineage);
        list.append_range(lineage.elements, from - lineage.start, link.stop - lineage.start);
        from = link.stop;
    }
    return list;
}

// Finds the whole value an earlier save kept for a channel, by the address save_in_run returned:
// that save's serial in decimal. It gives null for an unknown thread, save or channel, or for a
// channel kept as a chain (its whole is null); keep then stores a fresh copy.
std::shared_ptr<const json> InMemoryCheckpointStore::kept_value(const std::string& thread_id, const std::string& address,
                                                                std::size_t position, const std::string& channel) const {
    const auto history = threads_.find(thread_id);
    if (history == threads_.end()) return nullptr;
    // The run's previous save is almost always the thread's newest checkpoint.
    for (auto kept = history->second.rbegin(); kept != history->second.rend(); ++kept) {
        if (std::to_string(kept->serial) != address) continue;
        // The position is tried first, checked by channel name; the scan below covers a reordered
        // or changed set of channels.
        if (position < kept->values.size() && kept->values[position].channel == channel) return kept->values[position].whole;
        for (const KeptValue& value : kept->values) {
            if (value.channel == channel) return value.whole;
        }
        return nullptr;
    }
    return nullptr;
}

// Returns the chain the parent checkpoint keeps for a channel, so that keep_list can extend it. An
// empty or unknown parent id, a channel not saved there, or a channel held whole all give nullopt,
// and place_list then starts the list afresh.
std::optional<SegmentChain> InMemoryCheckpointStore::kept_chain(const std::string& thread_id, const std::string& id,
                                                                const std::string& channel) const {
    const auto history = threads_.find(thread_id);
    if (history == threads_.end() || id.empty()) return std::nullopt;
    // The parent of a run's save is almost always the thread's newest checkpoint.
    for (auto kept = history->second.rbegin(); kept != history->second.rend(); ++kept) {
        if (kept->checkpoint.id != id) continue;
        for (const KeptValue& value : kept->values) {
            if (value.channel == channel) return value.chain;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// Keeps one list value as a chain and stores only the elements place_list marks as new. The size
// comes from the lent list when there is one, else from the JSON array. Runs under mutex_, since
// it reads and grows lineages_.
SegmentChain InMemoryCheckpointStore::keep_list(const Checkpoint& checkpoint, const std::string& channel,
                                                const json& list, const SharedList* lent, std::int64_t appended) {
    Lineages& lineages = lineages_[checkpoint.thread_id];
    ListPlacement placement = place_list(
        lent ? lent->size() : static_cast<std::int64_t>(list.size()), appended, kept_chain(checkpoint.thread_id, checkpoint.parent_id, channel),
        [&lineages](const std::string& id) -> std::optional<std::int64_t> {
            const auto found = lineages.find(id);
            if (found == lineages.end()) return std::nullopt;
            return found->second.start + found->second.elements.size();
        });
    if (placement.segment) {
        const SegmentWrite& at = *placement.segment;
        // A new lineage begins at the segment's start. try_emplace leaves an existing lineage as
        // it is, and place_list only extends a lineage at its tip, so the new elements follow on
        // directly.
        Lineage& lineage = lineages.try_emplace(at.lineage, Lineage{at.start, {}}).first->second;
        if (lent) {
            // The run's new elements are a segment of their own: kept as they are, shared with the run.
            lineage.elements.append_range(*lent, at.start, at.stop);
        } else {
            // at.start and at.stop are positions in the whole list. Example: a parent of length 5
            // with three appended gives size 8, and elements 5, 6 and 7 become one new segment.
            const auto& elements = list.get_ref<const json::array_t&>();
            json added = json::array();
            append_copies(elements.begin() + at.start, elements.begin() + at.stop, added.get_ref<json::array_t&>());
            lineage.elements.append(std::move(added));
        }
    }
    return std::move(placement.chain);
}

void InMemoryCheckpointStore::save(const Checkpoint& checkpoint) { keep(checkpoint, {}, false); }

// Returns one address per channel value, in the order of channel_values' members, which is the
// order keep used for positions. A later run save can pass these back as hints.stored_versions to
// reuse unchanged values without copying them.
std::vector<std::string> InMemoryCheckpointStore::save_in_run(const Checkpoint& checkpoint, const RunSaveHints& hints,
                                                              const ThreadClaim*) {
    const std::uint64_t serial = keep(checkpoint, hints, true);
    if (!checkpoint.channel_values.is_object()) return {};
    // A list along a chain has no address: the next save finds it by its parent.
    std::vector<std::string> addresses(checkpoint.channel_values.size(), std::to_string(serial));
    // Example: serial 7 with appended hints {-1, 2} gives addresses {"7", ""}.
    for (std::size_t i = 0; i < addresses.size() && i < hints.appended.size(); ++i) {
        if (hints.appended[i] >= 0) addresses[i].clear();
    }
    return addresses;
}

// Copies the checkpoint into a Kept entry, gives it the next serial and files it under its thread,
// replacing any checkpoint saved before with the same id. The serial starts at 1 and rises by one
// for each save, whether that save adds or replaces.
std::uint64_t InMemoryCheckpointStore::keep(const Checkpoint& checkpoint, const RunSaveHints& hints, bool values_apart) {
    if (checkpoint.id.empty()) throw std::invalid_argument("checkpoint id is empty");
    const bool apart = values_apart && checkpoint.channel_values.is_object();
    // The copy is made before the lock is taken.
    Kept kept{copy_of(checkpoint, !apart), {}, apart, 0};
    std::lock_guard lock(mutex_);
    // Taken under the lock, so two concurrent saves never share a serial.
    const std::uint64_t serial = kept.serial = ++next_serial_;
    if (apart) {
        std::size_t position = 0;
        for (const auto& [channel, value] : checkpoint.channel_values.get_ref<const json::object_t&>()) {
            KeptValue& held = kept.values.emplace_back(KeptValue{channel, nullptr, std::nullopt});
            const std::vector<std::string>& stored = hints.stored_versions;
            const SharedList* lent = lent_list(checkpoint.lent_lists, channel);
            // The hint is the number of elements added since the parent checkpoint; only a list,
            // lent or a JSON array, is kept as a chain.
            if (position < hints.appended.size() && hints.appended[position] >= 0 && (lent || value.is_array())) {
                held.chain = keep_list(checkpoint, channel, value, lent, hints.appended[position]);
            } else if (position < stored.size() && !stored[position].empty()) {
                held.whole = kept_value(checkpoint.thread_id, stored[position], position, channel);
            }
            // If neither applied, a lent list is rebuilt into one array and any other value is
            // copied.
            if (!held.chain && !held.whole) {
                held.whole = std::make_shared<const json>(lent ? lent->whole() : copy_without_recursion(value));
            }
            ++position;
        }
    }
    auto known = thread_of_.find(checkpoint.id);
    if (known != thread_of_.end()) {
        // Saving an id again replaces that checkpoint where it stands.
        auto& history = threads_[known->second];
        auto it = std::find_if(history.begin(), history.end(), [&](const Kept& k) { return k.checkpoint.id == checkpoint.id; });
        if (known->second == checkpoint.thread_id && it != history.end()) {
            *it = std::move(kept);
            return serial;
        }
        // An id saved before under another thread moves: it leaves that thread's history and
        // becomes the newest entry of its new thread, and thread_of_ is updated below.
        if (it != history.end()) history.erase(it);
    }
    threads_[checkpoint.thread_id].push_back(std::move(kept));
    thread_of_[checkpoint.id] = checkpoint.thread_id;
    return serial;
}

// keep appends, so the back is the newest; an unknown thread or an empty history gives nullopt.
std::optional<Checkpoint> InMemoryCheckpointStore::latest(const std::string& thread_id, bool lend_lists) {
    std::lock_guard lock(mutex_);
    auto it = threads_.find(thread_id);
    if (it == threads_.end() || it->second.empty()) return std::nullopt;
    return loaded(it->second.back(), lend_lists);
}

std::optional<Checkpoint> InMemoryCheckpointStore::load_latest(const std::string& thread_id) {
    return latest(thread_id, false);
}

std::optional<Checkpoint> InMemoryCheckpointStore::load_latest_claimed(const ThreadClaim& claim) {
    take_claim(claim);
    return latest(claim.thread_id(), true);
}

std::optional<Checkpoint> InMemoryCheckpointStore::load_latest_lent(const std::string& thread_id) {
    return latest(thread_id, true);
}

std::optional<Checkpoint> InMemoryCheckpointStore::load_by_id(const std::string& checkpoint_id) {
    std::lock_guard lock(mutex_);
    auto known = thread_of_.find(checkpoint_id);
    if (known == thread_of_.end()) return std::nullopt;
    for (const auto& kept : threads_[known->second]) {
        if (kept.checkpoint.id == checkpoint_id) return loaded(kept);
    }
    return std::nullopt;
}

// Newest first. A negative limit returns the whole history, zero returns nothing. Example: five
// checkpoints with limit 2 give the fifth and the fourth saved.
std::vector<Checkpoint> InMemoryCheckpointStore::list(const std::string& thread_id, int limit) {
    std::lock_guard lock(mutex_);
    std::vector<Checkpoint> out;
    auto it = threads_.find(thread_id);
    if (it == threads_.end()) return out;
    const auto& history = it->second;
    std::size_t count = limit < 0 ? history.size() : std::min<std::size_t>(history.size(), static_cast<std::size_t>(limit));
    out.reserve(count);
    for (auto c = history.rbegin(); c != history.rend() && out.size() < count; ++c) out.push_back(loaded(*c));
    return out;
}

// Removes the thread's checkpoints and their ids, its lineages, and the pending writes filed under
// any (thread, parent) key of that thread.
void InMemoryCheckpointStore::delete_thread(const std::string& thread_id) {
    std::lock_guard lock(mutex_);
    auto it = threads_.find(thread_id);
    if (it != threads_.end()) {
        for (const auto& kept : it->second) thread_of_.erase(kept.checkpoint.id);
        threads_.erase(it);
    }
    lineages_.erase(thread_id);
    for (auto w = writes_.begin(); w != writes_.end();) {
        w = w->first.first == thread_id ? writes_.erase(w) : std::next(w);
    }
}

void InMemoryCheckpointStore::put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                         const PendingWrite& write) {
    PendingWrite copy = copied(write);
    std::lock_guard lock(mutex_);
    writes_[{thread_id, parent_checkpoint_id}].push_back(std::move(copy));
}

// Copies come back in the order they were put; an unknown pair gives an empty vector.
std::vector<PendingWrite> InMemoryCheckpointStore::get_writes(const std::string& thread_id,
                                                              const std::string& parent_checkpoint_id) {
    std::vector<PendingWrite> writes;
    std::lock_guard lock(mutex_);
    auto it = writes_.find({thread_id, parent_checkpoint_id});
    if (it == writes_.end()) return writes;
    writes.reserve(it->second.size());
    for (const PendingWrite& write : it->second) writes.push_back(copied(write));
    return writes;
}

void InMemoryCheckpointStore::clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) {
    std::lock_guard lock(mutex_);
    writes_.erase({thread_id, parent_checkpoint_id});
}

}  // namespace tovaline::checkpoint
