#pragma once
// Checkpoints in a PostgreSQL database that many processes share. A fixed pool
// of connections is opened at construction and the schema brought up to date
// there, so credential and permission errors show at once. A connection found
// broken is replaced and the interrupted operation run once more.
// Layout and de-duplication: docs/stores.md.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tovaline/checkpoint/checkpoint_store.hpp"
#include "tovaline/checkpoint/list_cache.hpp"
#include "tovaline/postgres/connection_pool.hpp"

namespace tovaline::checkpoint {
class ClaimHeartbeat;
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

private:
    std::vector<std::string> store(const checkpoint::Checkpoint& checkpoint, const checkpoint::RunSaveHints& hints,
                                   const checkpoint::ThreadClaim* claim = nullptr);
    void store_write(const std::string& thread_id, const std::string& parent_checkpoint_id,
                     const checkpoint::PendingWrite& write, const checkpoint::ThreadClaim* claim);
    std::vector<checkpoint::Checkpoint> select_checkpoints(const std::string& sql, const std::vector<postgres::Param>& params);

    std::unique_ptr<postgres::ConnectionPool> pool_;
    checkpoint::ListCache lists_;  // the lists read last, so a thread's next read parses only what was added
    std::unique_ptr<checkpoint::ClaimHeartbeat> heartbeat_;  // last: its renewals use the pool
};

}  // namespace tovaline::postgres
