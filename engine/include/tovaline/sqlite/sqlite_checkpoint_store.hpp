#pragma once
// Checkpoints in one SQLite file that several processes may share: a CLI can
// resume a thread on its next invocation. Every write commits whole or not at
// all (writes of several threads at once share a transaction, each undone on
// its own if it fails), so a crash at any instant leaves the previous or the
// new state, never part of one. A write returns once it is on the disk, except
// a run's own saves, which reach it together when the run syncs at its end.
// Layout and de-duplication: docs/stores.md.

#include <cstdint>
#include <memory>
#include <string>

#include "tovaline/checkpoint/checkpoint_codec.hpp"
#include "tovaline/checkpoint/checkpoint_store.hpp"
#include "tovaline/checkpoint/list_cache.hpp"

namespace tovaline::sqlite {

class Database;
class SharedWrites;
class FileClaims;

class SQLiteCheckpointStore : public checkpoint::CheckpointStore {
public:
    // Opens `db_path` (created if missing; ":memory:" for a private database)
    // and brings its schema up to date. std::runtime_error when either fails.
    explicit SQLiteCheckpointStore(const std::string& db_path);
    ~SQLiteCheckpointStore() override;

    void save(const checkpoint::Checkpoint& checkpoint) override;
    std::optional<checkpoint::Checkpoint> load_latest(const std::string& thread_id) override;
    // Its lists shared with the cache, as a run's load shares them.
    std::optional<checkpoint::Checkpoint> load_latest_lent(const std::string& thread_id) override;
    std::optional<checkpoint::Checkpoint> load_by_id(const std::string& checkpoint_id) override;
    std::vector<checkpoint::Checkpoint> list(const std::string& thread_id, int limit) override;
    void delete_thread(const std::string& thread_id) override;

    void put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                    const checkpoint::PendingWrite& write) override;
    std::vector<checkpoint::PendingWrite> get_writes(const std::string& thread_id,
                                         const std::string& parent_checkpoint_id) override;
    void clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) override;

    // A file's claims are rows of its claims table, which every process that
    // opens the file sees (see file_claims.hpp); a private database
    // (":memory:") claims in the process alone. A claim is taken in the
    // write transaction of the first operation that receives it: a resume's
    // load, a save, a pending write.
    std::shared_ptr<checkpoint::ThreadClaim> claim_thread(const std::string& thread_id) override;
    void take_claim(const checkpoint::ThreadClaim& claim) override;
    std::optional<checkpoint::Checkpoint> load_latest_claimed(const checkpoint::ThreadClaim& claim) override;

    // A run's saves commit without waiting for the disk; sync() brings them
    // there. A value the run's previous save stored is not stored again while
    // its row is there; a list that extends its parent's adds a segment. A
    // save under a claim that is not the file's any more fails (claim_lost).
    std::vector<std::string> save_in_run(const checkpoint::Checkpoint& checkpoint,
                                         const checkpoint::RunSaveHints& hints = {},
                                         const checkpoint::ThreadClaim* claim = nullptr) override;
    void put_writes_in_run(const std::string& thread_id, const std::string& parent_checkpoint_id,
                           const checkpoint::PendingWrite& write, const checkpoint::ThreadClaim* claim = nullptr) override;
    void sync() override;

    // Rows holding channel values (all threads): distinct whole values (one
    // that later checkpoints repeat unchanged counts once) and list segments.
    std::uint64_t blob_count();
    // The lists kept decoded for the stores of this process on the file.
    const checkpoint::ListCache& list_cache() const noexcept { return *lists_; }

private:
    std::vector<std::string> store(const checkpoint::Checkpoint& checkpoint, const checkpoint::RunSaveHints& hints,
                                   bool wait_for_disk, const checkpoint::ThreadClaim* claim = nullptr);
    // Decides and writes the lists in segments of `encoded`, in the save's transaction.
    void store_lists(const checkpoint::Checkpoint& checkpoint, checkpoint::EncodedCheckpoint& encoded);
    // True when every value `encoded` refers to without its text is still stored.
    bool values_present(const std::string& thread_id, const checkpoint::EncodedCheckpoint& encoded);
    void store_write(const std::string& thread_id, const std::string& parent_checkpoint_id,
                     const checkpoint::PendingWrite& write, bool wait_for_disk,
                     const checkpoint::ThreadClaim* claim = nullptr);
    // Runs `work` in a write transaction fenced by `claim` (if any): taken
    // there when not taken yet, checked otherwise, ended with `ends_claim`.
    template <class Work>
    void fenced(const checkpoint::ThreadClaim* claim, bool ends_claim, const Work& work, bool wait_for_disk = false);
    // The thread's latest checkpoints, in the transaction under way; their
    // lists shared with the cache when `lend_lists` (a run's load).
    std::vector<checkpoint::Checkpoint> select_latest(const std::string& thread_id, int limit, bool lend_lists = false);
    // The same in a read transaction of its own.
    std::vector<checkpoint::Checkpoint> read_latest(const std::string& thread_id, int limit, bool lend_lists);

    std::unique_ptr<Database> db_;
    std::unique_ptr<SharedWrites> writes_;
    // The lists read last, so a thread's next read parses only what was added;
    // shared by every store of this process on the file.
    std::shared_ptr<checkpoint::ListCache> lists_;
    std::unique_ptr<FileClaims> claims_;  // a file's; null for a private database
};

}  // namespace tovaline::sqlite
