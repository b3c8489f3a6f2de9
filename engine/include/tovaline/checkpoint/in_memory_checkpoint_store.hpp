#pragma once
// Checkpoints and pending writes kept in process memory. Thread-safe; nothing
// outlives the object.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tovaline/checkpoint/checkpoint_store.hpp"
#include "tovaline/checkpoint/list_segments.hpp"
#include "tovaline/core/fork_safe_mutex.hpp"

namespace tovaline::checkpoint {

class InMemoryCheckpointStore : public CheckpointStore {
public:
    void save(const Checkpoint& checkpoint) override;
    // A value unchanged since the run's previous save is shared with the
    // checkpoint that save kept, not copied again; a list that extends its
    // parent's keeps only the elements it adds (list_segments.hpp). Claims
    // live in the process alone and cannot lapse: there is nothing to fence.
    std::vector<std::string> save_in_run(const Checkpoint& checkpoint, const RunSaveHints& hints = {},
                                         const ThreadClaim* claim = nullptr) override;
    std::optional<Checkpoint> load_latest(const std::string& thread_id) override;
    // A run's load and a state's read: their lists are lent (Checkpoint::lent_lists), not copied.
    std::optional<Checkpoint> load_latest_claimed(const ThreadClaim& claim) override;
    std::optional<Checkpoint> load_latest_lent(const std::string& thread_id) override;
    std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id) override;
    // Newest first, at most `limit` (a negative limit means all).
    std::vector<Checkpoint> list(const std::string& thread_id, int limit) override;
    void delete_thread(const std::string& thread_id) override;

    void put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                    const PendingWrite& write) override;
    std::vector<PendingWrite> get_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) override;
    void clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) override;

private:
    // One channel value of a kept checkpoint: shared whole, or a list along a
    // chain of its thread's lineages.
    struct KeptValue {
        std::string channel;
        std::shared_ptr<const json> whole;
        std::optional<SegmentChain> chain;
    };
    // A kept checkpoint. The channel values of a run's save, when they form
    // an object, are kept apart, each shared by the later checkpoints of the
    // run that repeat it; other saves keep them in place.
    struct Kept {
        Checkpoint checkpoint;  // channel_values null when `values` holds them
        std::vector<KeptValue> values;
        bool values_apart = false;
        std::uint64_t serial = 0;  // unique in the store: the address of its values
    };
    // An append-only run of list elements: those from `start` on, one
    // segment per save that added to it, shared with the runs that load them.
    struct Lineage {
        std::int64_t start = 0;
        SharedList elements;
    };
    using Lineages = std::unordered_map<std::string, Lineage>;

    // `kept` as its caller's own; its lists lent when `lend_lists`, else copied.
    Checkpoint loaded(const Kept& kept, bool lend_lists = false) const;
    // The thread's newest checkpoint (see loaded); nothing without one.
    std::optional<Checkpoint> latest(const std::string& thread_id, bool lend_lists);
    SharedList list_along(const std::string& thread_id, const SegmentChain& chain) const;
    // Returns the serial the checkpoint is kept under: the address of its values.
    std::uint64_t keep(const Checkpoint& checkpoint, const RunSaveHints& hints, bool values_apart);
    // The value of `channel` that the checkpoint kept under `address` in `thread_id` holds; null when gone.
    std::shared_ptr<const json> kept_value(const std::string& thread_id, const std::string& address,
                                           std::size_t position, const std::string& channel) const;
    // The chain the checkpoint `id` of `thread_id` keeps `channel` along; nothing when it keeps it otherwise.
    std::optional<SegmentChain> kept_chain(const std::string& thread_id, const std::string& id,
                                           const std::string& channel) const;
    // Keeps `list` (a JSON array, or null when `lent` holds it), which the run
    // says holds its parent's value and `appended` elements more.
    SegmentChain keep_list(const Checkpoint& checkpoint, const std::string& channel, const json& list,
                           const SharedList* lent, std::int64_t appended);

    core::ForkSafeMutex<std::mutex> mutex_{"InMemoryCheckpointStore"};
    std::uint64_t next_serial_ = 0;
    std::unordered_map<std::string, std::vector<Kept>> threads_;  // oldest first
    std::unordered_map<std::string, std::string> thread_of_;             // checkpoint id -> thread id
    std::unordered_map<std::string, Lineages> lineages_;                 // thread id -> its lists' lineages
    std::map<std::pair<std::string, std::string>, std::vector<PendingWrite>> writes_;
};

}  // namespace tovaline::checkpoint
