#pragma once
// Checkpoints and pending writes kept in process memory. Thread-safe; nothing
// outlives the object.

#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tovaline/checkpoint/checkpoint_store.hpp"
#include "tovaline/core/fork_safe_mutex.hpp"

namespace tovaline::checkpoint {

class InMemoryCheckpointStore : public CheckpointStore {
public:
    void save(const Checkpoint& checkpoint) override;
    std::optional<Checkpoint> load_latest(const std::string& thread_id) override;
    std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id) override;
    // Newest first, at most `limit` (a negative limit means all).
    std::vector<Checkpoint> list(const std::string& thread_id, int limit) override;
    void delete_thread(const std::string& thread_id) override;

    void put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                    const PendingWrite& write) override;
    std::vector<PendingWrite> get_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) override;
    void clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) override;

private:
    core::ForkSafeMutex<std::mutex> mutex_{"InMemoryCheckpointStore"};
    std::unordered_map<std::string, std::vector<Checkpoint>> threads_;  // oldest first
    std::unordered_map<std::string, std::string> thread_of_;             // checkpoint id -> thread id
    std::map<std::pair<std::string, std::string>, std::vector<PendingWrite>> writes_;
};

}  // namespace tovaline::checkpoint
