/*
 * Gives CheckpointStore its default behaviour. The core operations save, load_latest, load_by_id,
 * list and delete_thread throw a "not implemented" runtime_error. Each async form runs its
 * blocking counterpart on the calling coroutine before co_return, so it does not yield. Pending
 * writes are ignored and read back as empty. Claims come from a local registry. The in-run
 * variants call the plain ones and then mark the claim.
 */
#include "tovaline/checkpoint/checkpoint_store.hpp"

#include <stdexcept>

namespace tovaline::checkpoint {

namespace {
[[noreturn]] void not_implemented(const char* operation) {
    throw std::runtime_error(std::string("CheckpointStore::") + operation +
                             " is not implemented by this store");
}
}  // namespace

void CheckpointStore::save(const Checkpoint&) { not_implemented("save"); }

std::optional<Checkpoint> CheckpointStore::load_latest(const std::string&) { not_implemented("load_latest"); }

// Lent loading falls back to a whole load.
std::optional<Checkpoint> CheckpointStore::load_latest_lent(const std::string& thread_id) {
    return load_latest(thread_id);
}

std::optional<Checkpoint> CheckpointStore::load_by_id(const std::string&) { not_implemented("load_by_id"); }

std::vector<Checkpoint> CheckpointStore::list(const std::string&, int) { not_implemented("list"); }

void CheckpointStore::delete_thread(const std::string&) { not_implemented("delete_thread"); }

// The save runs inline and blocks the coroutine until it finishes.
asio::awaitable<void> CheckpointStore::save_async(Checkpoint checkpoint) {
    save(checkpoint);
    co_return;
}

asio::awaitable<std::optional<Checkpoint>> CheckpointStore::load_latest_async(std::string thread_id) {
    co_return load_latest(thread_id);
}

asio::awaitable<std::optional<Checkpoint>> CheckpointStore::load_by_id_async(std::string checkpoint_id) {
    co_return load_by_id(checkpoint_id);
}

asio::awaitable<std::vector<Checkpoint>> CheckpointStore::list_async(std::string thread_id, int limit) {
    co_return list(thread_id, limit);
}

asio::awaitable<void> CheckpointStore::delete_thread_async(std::string thread_id) {
    delete_thread(thread_id);
    co_return;
}

// Writes are dropped, which agrees with get_writes returning none.
void CheckpointStore::put_writes(const std::string&, const std::string&, const PendingWrite&) {}

std::shared_ptr<ThreadClaim> CheckpointStore::claim_thread(const std::string& thread_id) {
    return local_claims_.claim(thread_id);
}

// Only marks the claim taken; nothing is written.
void CheckpointStore::take_claim(const ThreadClaim& claim) { claim.mark_taken(); }

std::optional<Checkpoint> CheckpointStore::load_latest_claimed(const ThreadClaim& claim) {
    take_claim(claim);
    return load_latest(claim.thread_id());
}

// Lent lists are made whole with copy_of before save, so save never sees placeholders. The claim
// is marked taken, and also ended when hints.ends_claim is set. No versions are returned.
std::vector<std::string> CheckpointStore::save_in_run(const Checkpoint& checkpoint, const RunSaveHints& hints,
                                                      const ThreadClaim* claim) {
    // A store that only saves (one written in Python) gets every value whole.
    if (checkpoint.lent_lists.empty()) {
        save(checkpoint);
    } else {
        save(copy_of(checkpoint));
    }
    if (claim != nullptr) {
        claim->mark_taken();
        if (hints.ends_claim) claim->mark_ended();
    }
    return {};
}

void CheckpointStore::put_writes_in_run(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                        const PendingWrite& write, const ThreadClaim* claim) {
    put_writes(thread_id, parent_checkpoint_id, write);
    if (claim != nullptr) claim->mark_taken();
}

// Nothing is buffered, so there is nothing to flush.
void CheckpointStore::sync() {}

std::vector<PendingWrite> CheckpointStore::get_writes(const std::string&, const std::string&) { return {}; }

void CheckpointStore::clear_writes(const std::string&, const std::string&) {}

asio::awaitable<void> CheckpointStore::put_writes_async(std::string thread_id, std::string parent_checkpoint_id,
                                                        PendingWrite write) {
    put_writes(thread_id, parent_checkpoint_id, write);
    co_return;
}

asio::awaitable<std::vector<PendingWrite>> CheckpointStore::get_writes_async(std::string thread_id,
                                                                             std::string parent_checkpoint_id) {
    co_return get_writes(thread_id, parent_checkpoint_id);
}

asio::awaitable<void> CheckpointStore::clear_writes_async(std::string thread_id,
                                                          std::string parent_checkpoint_id) {
    clear_writes(thread_id, parent_checkpoint_id);
    co_return;
}

}  // namespace tovaline::checkpoint
