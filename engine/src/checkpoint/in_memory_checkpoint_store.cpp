// The in-memory checkpoint store.
#include "tovaline/checkpoint/in_memory_checkpoint_store.hpp"

#include <algorithm>
#include <stdexcept>

namespace tovaline::checkpoint {

namespace {

// Copies are made without recursion (see copy_without_recursion): the store is
// called from any thread, one with a small stack too, and a value may nest as
// deep as the engine takes.

// `checkpoint`, with its channel values only `with_values` (else they are kept apart).
Checkpoint copied(const Checkpoint& checkpoint, bool with_values) {
    Checkpoint header;
    if (with_values) header.channel_values = copy_without_recursion(checkpoint.channel_values);
    header.id = checkpoint.id;
    header.thread_id = checkpoint.thread_id;
    header.channel_versions = checkpoint.channel_versions;
    header.parent_id = checkpoint.parent_id;
    header.current_node = checkpoint.current_node;
    header.next_nodes = checkpoint.next_nodes;
    header.interrupt_phase = checkpoint.interrupt_phase;
    header.barrier_state = checkpoint.barrier_state;
    header.metadata = copy_without_recursion(checkpoint.metadata);
    header.step = checkpoint.step;
    header.timestamp = checkpoint.timestamp;
    header.schema_version = checkpoint.schema_version;
    return header;
}

PendingWrite copied(const PendingWrite& write) {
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

Checkpoint InMemoryCheckpointStore::loaded(const Kept& kept) {
    Checkpoint checkpoint = copied(kept.checkpoint, !kept.values_apart);
    if (kept.values_apart) {
        checkpoint.channel_values = json::object();
        auto& members = static_cast<json::object_t::Container&>(checkpoint.channel_values.get_ref<json::object_t&>());
        members.reserve(kept.values.size());
        for (const auto& [channel, value] : kept.values) members.emplace_back(channel, copy_without_recursion(*value));
    }
    return checkpoint;
}

std::shared_ptr<const json> InMemoryCheckpointStore::kept_value(const std::string& thread_id, const std::string& address,
                                                                std::size_t position, const std::string& channel) const {
    const auto history = threads_.find(thread_id);
    if (history == threads_.end()) return nullptr;
    // The run's previous save is almost always the thread's newest checkpoint.
    for (auto kept = history->second.rbegin(); kept != history->second.rend(); ++kept) {
        if (std::to_string(kept->serial) != address) continue;
        if (position < kept->values.size() && kept->values[position].first == channel) return kept->values[position].second;
        for (const auto& [name, value] : kept->values) {
            if (name == channel) return value;
        }
        return nullptr;
    }
    return nullptr;
}

void InMemoryCheckpointStore::save(const Checkpoint& checkpoint) { keep(checkpoint, {}, false); }

std::vector<std::string> InMemoryCheckpointStore::save_in_run(const Checkpoint& checkpoint,
                                                              const std::vector<std::string>& stored_versions) {
    const std::uint64_t serial = keep(checkpoint, stored_versions, true);
    if (!checkpoint.channel_values.is_object()) return {};
    return std::vector<std::string>(checkpoint.channel_values.size(), std::to_string(serial));
}

std::uint64_t InMemoryCheckpointStore::keep(const Checkpoint& checkpoint, const std::vector<std::string>& stored_versions,
                                            bool values_apart) {
    if (checkpoint.id.empty()) throw std::invalid_argument("checkpoint id is empty");
    const bool apart = values_apart && checkpoint.channel_values.is_object();
    // The copy is made before the lock is taken.
    Kept kept{copied(checkpoint, !apart), {}, apart, 0};
    std::lock_guard lock(mutex_);
    const std::uint64_t serial = kept.serial = ++next_serial_;
    if (apart) {
        std::size_t position = 0;
        for (const auto& [channel, value] : checkpoint.channel_values.get_ref<const json::object_t&>()) {
            std::shared_ptr<const json> shared;
            if (position < stored_versions.size() && !stored_versions[position].empty()) {
                shared = kept_value(checkpoint.thread_id, stored_versions[position], position, channel);
            }
            kept.values.emplace_back(channel, shared ? std::move(shared) : std::make_shared<const json>(copy_without_recursion(value)));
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
        if (it != history.end()) history.erase(it);
    }
    threads_[checkpoint.thread_id].push_back(std::move(kept));
    thread_of_[checkpoint.id] = checkpoint.thread_id;
    return serial;
}

std::optional<Checkpoint> InMemoryCheckpointStore::load_latest(const std::string& thread_id) {
    std::lock_guard lock(mutex_);
    auto it = threads_.find(thread_id);
    if (it == threads_.end() || it->second.empty()) return std::nullopt;
    return loaded(it->second.back());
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

void InMemoryCheckpointStore::delete_thread(const std::string& thread_id) {
    std::lock_guard lock(mutex_);
    auto it = threads_.find(thread_id);
    if (it != threads_.end()) {
        for (const auto& kept : it->second) thread_of_.erase(kept.checkpoint.id);
        threads_.erase(it);
    }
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
