// The in-memory checkpoint store.
#include "tovaline/checkpoint/in_memory_checkpoint_store.hpp"

#include <algorithm>
#include <stdexcept>

namespace tovaline::checkpoint {

void InMemoryCheckpointStore::save(const Checkpoint& checkpoint) {
    if (checkpoint.id.empty()) throw std::invalid_argument("checkpoint id is empty");
    std::lock_guard lock(mutex_);
    auto known = thread_of_.find(checkpoint.id);
    if (known != thread_of_.end()) {
        // Saving an id again replaces that checkpoint where it stands.
        auto& history = threads_[known->second];
        auto it = std::find_if(history.begin(), history.end(), [&](const Checkpoint& c) { return c.id == checkpoint.id; });
        if (known->second == checkpoint.thread_id && it != history.end()) {
            *it = checkpoint;
            return;
        }
        if (it != history.end()) history.erase(it);
    }
    threads_[checkpoint.thread_id].push_back(checkpoint);
    thread_of_[checkpoint.id] = checkpoint.thread_id;
}

std::optional<Checkpoint> InMemoryCheckpointStore::load_latest(const std::string& thread_id) {
    std::lock_guard lock(mutex_);
    auto it = threads_.find(thread_id);
    if (it == threads_.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
}

std::optional<Checkpoint> InMemoryCheckpointStore::load_by_id(const std::string& checkpoint_id) {
    std::lock_guard lock(mutex_);
    auto known = thread_of_.find(checkpoint_id);
    if (known == thread_of_.end()) return std::nullopt;
    for (const auto& checkpoint : threads_[known->second]) {
        if (checkpoint.id == checkpoint_id) return checkpoint;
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
    for (auto c = history.rbegin(); c != history.rend() && out.size() < count; ++c) out.push_back(*c);
    return out;
}

void InMemoryCheckpointStore::delete_thread(const std::string& thread_id) {
    std::lock_guard lock(mutex_);
    auto it = threads_.find(thread_id);
    if (it != threads_.end()) {
        for (const auto& checkpoint : it->second) thread_of_.erase(checkpoint.id);
        threads_.erase(it);
    }
    for (auto w = writes_.begin(); w != writes_.end();) {
        w = w->first.first == thread_id ? writes_.erase(w) : std::next(w);
    }
}

void InMemoryCheckpointStore::put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                         const PendingWrite& write) {
    std::lock_guard lock(mutex_);
    writes_[{thread_id, parent_checkpoint_id}].push_back(write);
}

std::vector<PendingWrite> InMemoryCheckpointStore::get_writes(const std::string& thread_id,
                                                              const std::string& parent_checkpoint_id) {
    std::lock_guard lock(mutex_);
    auto it = writes_.find({thread_id, parent_checkpoint_id});
    return it == writes_.end() ? std::vector<PendingWrite>{} : it->second;
}

void InMemoryCheckpointStore::clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) {
    std::lock_guard lock(mutex_);
    writes_.erase({thread_id, parent_checkpoint_id});
}

}  // namespace tovaline::checkpoint
