#pragma once
// Checkpoints in a PostgreSQL database that many processes share. A fixed pool
// of connections is opened at construction and the schema brought up to date
// there, so credential and permission errors show at once. A connection found
// broken is replaced and the interrupted operation run once more.
// Layout and de-duplication: docs/stores.md.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tovaline/checkpoint/checkpoint_store.hpp"
#include "tovaline/checkpoint/list_cache.hpp"
#include "tovaline/postgres/connection_pool.hpp"

namespace tovaline::checkpoint {
class ClaimKeeper;
}

namespace tovaline::postgres {

class PostgresCheckpointStore : public checkpoint::CheckpointStore {
public:
    // `conn_str`: any libpq connection string or URI. std::runtime_error when a
    // connection or the schema fails (never carrying the password);
    // std::invalid_argument for a pool_size of 0.
    explicit PostgresCheckpointStore(const std::string& conn_str, std::size_t pool_size = 8);
    ~PostgresCheckpointStore() override;

    void save(const checkpoint::Checkpoint& checkpoint) override;
    // Claims are rows of the claims table, which every process and machine
    // sharing the database sees; their leases run on the server's clock.
    std::shared_ptr<checkpoint::ThreadClaim> claim_thread(const std::string& thread_id) override;
    void take_claim(const checkpoint::ThreadClaim& claim) override;
    // The claim's statement and the load go to the server in one exchange:
    // the claim commits on its own before the load's snapshot is taken, so
    // the state read is the state it protects; a refused claim loads nothing.
    std::optional<checkpoint::Checkpoint> load_latest_claimed(const checkpoint::ThreadClaim& claim) override;
    // A value the run's previous save stored is not sent again while its row
    // is there; a list that extends its parent's sends only the added elements.
    // A save under a claim that is not the database's any more fails
    // (claim_lost), as does put_writes_in_run.
    std::vector<std::string> save_in_run(const checkpoint::Checkpoint& checkpoint,
                                         const checkpoint::RunSaveHints& hints = {},
                                         const checkpoint::ThreadClaim* claim = nullptr) override;
    void put_writes_in_run(const std::string& thread_id, const std::string& parent_checkpoint_id,
                           const checkpoint::PendingWrite& write, const checkpoint::ThreadClaim* claim = nullptr) override;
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

    // Connections in the pool (fixed at construction).
    std::size_t pool_size() const noexcept { return pool_->size(); }
    // Pool slots replaced so far after a connection was found broken.
    std::uint64_t reconnect_count() const noexcept { return pool_->reconnect_count(); }
    // Rows holding channel values in the database (all threads): distinct
    // whole values and list segments.
    std::uint64_t blob_count();
    // The lists kept decoded for the stores of this process on the database.
    const checkpoint::ListCache& list_cache() const noexcept { return *lists_; }

private:
    std::vector<std::string> store(const checkpoint::Checkpoint& checkpoint, const checkpoint::RunSaveHints& hints,
                                   const checkpoint::ThreadClaim* claim = nullptr);
    void store_write(const std::string& thread_id, const std::string& parent_checkpoint_id,
                     const checkpoint::PendingWrite& write, const checkpoint::ThreadClaim* claim);
    // Reads the checkpoints a query of select_checkpoints_sql picks, in one
    // snapshot; with `taking`, after taking that claim in the same exchange
    // (ThreadBusy when refused). The lists are shared with the cache rather
    // than copied with `lend_lists`, and always with `taking` (a run's load).
    std::vector<checkpoint::Checkpoint> select_checkpoints(const std::string& sql, const std::vector<postgres::Param>& params,
                                                           const checkpoint::ThreadClaim* taking = nullptr,
                                                           bool lend_lists = false);

    // The statement that holds the store's session lock, run on each of its connections.
    postgres::Statement session_lock() const;
    postgres::Connection& keeper_connection();
    // The statement that takes `claim` (see take_claim_sql).
    postgres::Statement take_statement(const checkpoint::ThreadClaim& claim,
                                       const std::optional<std::string>& handed_over) const;

    std::string conn_str_;  // for the keeper's connection
    std::string holder_;  // the key of the session lock every connection of the store holds
    // A pooler stands between the store and the server: no session of the
    // store's is its own, so no session lock can show whether it lives, and
    // its claims name no holder (the lease alone decides).
    bool behind_pooler_ = false;
    std::unique_ptr<postgres::ConnectionPool> pool_;
    // The lists read last, so a thread's next read parses only what was added;
    // shared by every store of this process on the database.
    std::shared_ptr<checkpoint::ListCache> lists_;
    std::unique_ptr<postgres::Connection> keeper_connection_;  // the keeper's own, opened on its first call
    std::unique_ptr<checkpoint::ClaimKeeper> keeper_;  // last: its calls use the members above
};

}  // namespace tovaline::postgres
