#include "tovaline/postgres/postgres_checkpoint_store.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "postgres_locks.hpp"
#include "postgres_schema.hpp"
#include "postgres_transaction.hpp"
#include "tovaline/checkpoint/checkpoint_codec.hpp"
#include "tovaline/checkpoint/claim_heartbeat.hpp"
#include "tovaline/core/json_string.hpp"
#include "tovaline/core/uuid.hpp"

namespace tovaline::postgres {
namespace {

using postgres::Connection;
using postgres::Param;
using checkpoint::kRootNamespace;

constexpr const char* kWhat = "PostgresCheckpointStore";

// How long a claim lasts unless renewed, as an interval the server adds to its clock.
const std::string kLease = std::to_string(checkpoint::kClaimLease.count()) + " seconds";

// Inside a transaction: fails it unless `claim` (if any) still holds its
// thread. The row stays locked (FOR SHARE) until the transaction ends, so a
// run taking the thread over waits for this save to commit, and a save after
// a takeover finds another owner.
void check_claim(Connection& connection, const checkpoint::ThreadClaim* claim) {
    if (claim == nullptr || claim->owner().empty()) return;
    const postgres::Result held = connection.exec(
        "SELECT 1 FROM tovaline_thread_claims WHERE tovaline_key(thread_id) = tovaline_key($1) AND owner = $2 FOR SHARE",
        {claim->thread_id(), claim->owner()});
    if (held.rows() != 1) throw checkpoint::claim_lost(claim->thread_id());
}

// Reads the checkpoints `selection` picks (a query over tovaline_checkpoints c
// that ends in its ORDER BY and LIMIT) and the channel values they refer to, in
// one statement so both come from one snapshot. Each value row is read once,
// however many checkpoints share it, by one probe of the blob key index: the
// LIMIT (the key is unique anyway) keeps that lookup per row, so the planner
// can never swap it for a scan of the whole table. Digests are taken only of
// the few distinct threads and channel names involved, never per stored row.
// The values come first (part 0), then the checkpoints in order (part 1). A
// list in segments is read after it, in the same snapshot (see select_checkpoints).
std::string select_checkpoints_sql(const std::string& selection) {
    return R"sql(
WITH picked AS MATERIALIZED (
    SELECT c.thread_id, c.checkpoint_ns, c.checkpoint_id, c.parent_checkpoint_id, c.checkpoint, c.metadata, c.seq
      FROM tovaline_checkpoints c )sql" + selection + R"sql(
), addresses AS MATERIALIZED (
    SELECT DISTINCT p.thread_id, p.checkpoint_ns, r.address ->> 0 AS channel, r.address ->> 1 AS version
      FROM picked p, json_array_elements(p.checkpoint -> 'channel_blobs') AS r(address)
     WHERE json_array_length(r.address) = 2
), wanted AS MATERIALIZED (
    SELECT k.thread_key, k.ns_key, k.channel_key, a.version
      FROM addresses a
      JOIN (SELECT d.thread_id, d.checkpoint_ns, d.channel, tovaline_key(d.thread_id) AS thread_key,
                   tovaline_key(d.checkpoint_ns) AS ns_key, tovaline_key(d.channel) AS channel_key
              FROM (SELECT DISTINCT thread_id, checkpoint_ns, channel FROM addresses) d) k
        USING (thread_id, checkpoint_ns, channel)
)
SELECT 0 AS part, NULL::bigint AS seq, b.channel, b.version, b.blob::text, NULL, NULL
  FROM wanted w
 CROSS JOIN LATERAL (
    SELECT v.channel, v.version, v.blob FROM tovaline_checkpoint_blobs v
     WHERE tovaline_key(v.thread_id) = w.thread_key AND tovaline_key(v.checkpoint_ns) = w.ns_key
       AND tovaline_key(v.channel) = w.channel_key AND v.version = w.version
     LIMIT 1) b
UNION ALL
SELECT 1, p.seq, p.thread_id, p.checkpoint_id, p.parent_checkpoint_id, p.checkpoint::text, p.metadata::text
  FROM picked p
 ORDER BY part, seq DESC
)sql";
}

std::string text_of(std::int64_t number) { return std::to_string(number); }

// The list `address` keeps along its chain: the elements `lists` holds
// already, then one range scan of the segment key index per link.
std::optional<json> read_list(Connection& connection, checkpoint::ListCache& lists, const std::string& thread_id,
                              const checkpoint::BlobAddress& address) {
    return lists.read(thread_id, address.channel, *address.chain, [&](const std::string& lineage, std::int64_t from, std::int64_t to) {
        const postgres::Result found = connection.exec(R"sql(
SELECT start, blob::text FROM tovaline_checkpoint_segments
 WHERE tovaline_key(thread_id) = tovaline_key($1) AND tovaline_key(checkpoint_ns) = tovaline_key($2)
   AND tovaline_key(channel) = tovaline_key($3) AND tovaline_key(lineage) = tovaline_key($4)
   AND start >= $5 AND start < $6
 ORDER BY start
)sql",
                                                       {thread_id, kRootNamespace, address.channel, lineage,
                                                        text_of(from), text_of(to)});
        std::vector<checkpoint::StoredSegment> segments;
        segments.reserve(static_cast<std::size_t>(found.rows()));
        for (int row = 0; row < found.rows(); ++row) segments.push_back({found.integer(row, 0), found.text(row, 1)});
        return segments;
    });
}

// The values a save sends, as one JSON array [{"channel", "version", "blob"}]
// (the blob as a string holding its stored text); values already stored are left out.
std::string new_blob_rows(const checkpoint::EncodedCheckpoint& encoded) {
    std::string rows = "[";
    for (const checkpoint::ChannelBlob& blob : encoded.blobs) {
        if (!blob.writes_whole()) continue;
        if (rows.size() > 1) rows += ',';
        rows += "{\"channel\":";
        core::append_json_string(blob.channel, rows);
        rows += ",\"version\":";
        core::append_json_string(blob.version, rows);
        rows += ",\"blob\":";
        core::append_json_string(blob.blob, rows);
        rows += '}';
    }
    rows += ']';
    return rows;
}

// The segments a save writes, as one JSON array [{"channel", "lineage", "start", "stop", "blob"}].
std::string new_segment_rows(const checkpoint::EncodedCheckpoint& encoded) {
    std::string rows = "[";
    for (const checkpoint::SegmentRow& segment : encoded.segments) {
        if (rows.size() > 1) rows += ',';
        rows += "{\"channel\":";
        core::append_json_string(segment.channel, rows);
        rows += ",\"lineage\":";
        core::append_json_string(segment.at.lineage, rows);
        rows += ",\"start\":" + std::to_string(segment.at.start) + ",\"stop\":" + std::to_string(segment.at.stop);
        rows += ",\"blob\":";
        core::append_json_string(segment.text, rows);
        rows += '}';
    }
    rows += ']';
    return rows;
}

// Decides where the lists in segments of `encoded` go, under the thread's
// lock. One statement reads the parent's document and the tip of the last
// lineage of each of its lists (the only lineages a placement looks at): the
// parent by its id's own index (a plan for any parameters that led with the
// thread would scan the thread's checkpoints), each tip by one probe of the
// segment key.
void place_lists(Connection& connection, const checkpoint::Checkpoint& checkpoint, checkpoint::EncodedCheckpoint& encoded) {
    std::optional<std::string> parent;
    std::map<std::pair<std::string, std::string>, std::int64_t> tips;  // (channel, lineage) -> stop
    if (!checkpoint.parent_id.empty()) {
        const postgres::Result found = connection.exec(R"sql(
WITH parent AS MATERIALIZED (
    SELECT checkpoint FROM tovaline_checkpoints
     WHERE tovaline_key(checkpoint_id) = tovaline_key($3) AND thread_id = $1 AND checkpoint_ns = $2
), lasts AS (
    SELECT r.address ->> 0 AS channel, r.address -> 2 -> (json_array_length(r.address -> 2) - 1) ->> 0 AS lineage
      FROM parent, json_array_elements(parent.checkpoint -> 'channel_blobs') AS r(address)
     WHERE json_array_length(r.address) = 3 AND json_array_length(r.address -> 2) > 0
)
SELECT checkpoint::text, NULL, NULL, NULL FROM parent
UNION ALL
SELECT NULL, l.channel, l.lineage,
       (SELECT v.stop FROM tovaline_checkpoint_segments v
         WHERE tovaline_key(v.thread_id) = tovaline_key($1) AND tovaline_key(v.checkpoint_ns) = tovaline_key($2)
           AND tovaline_key(v.channel) = tovaline_key(l.channel) AND tovaline_key(v.lineage) = tovaline_key(l.lineage)
         ORDER BY v.start DESC LIMIT 1)
  FROM lasts l
)sql",
                                                       {checkpoint.thread_id, kRootNamespace, checkpoint.parent_id});
        for (int row = 0; row < found.rows(); ++row) {
            if (!found.is_null(row, 0)) {
                parent = found.text(row, 0);
            } else if (!found.is_null(row, 3)) {
                tips.emplace(std::pair(found.text(row, 1), found.text(row, 2)), found.integer(row, 3));
            }
        }
    }
    checkpoint::place_lists(encoded, checkpoint, parent, [&](const std::string& channel, const std::string& lineage) {
        const auto tip = tips.find(std::pair(channel, lineage));
        return tip == tips.end() ? std::nullopt : std::optional<std::int64_t>(tip->second);
    });
}

// True when every value `encoded` refers to without its text is still stored,
// each found by one probe of the value table's key index.
bool values_present(Connection& connection, const std::string& thread_id, const checkpoint::EncodedCheckpoint& encoded) {
    json addresses = json::array();
    for (const checkpoint::ChannelBlob& blob : encoded.blobs) {
        if (blob.stored) addresses.push_back(json::array({blob.channel, blob.version}));
    }
    if (addresses.empty()) return true;
    const postgres::Result found = connection.exec(R"sql(
SELECT count(*) FROM json_array_elements($3::json) AS a(address)
 WHERE EXISTS (SELECT 1 FROM tovaline_checkpoint_blobs v
                WHERE tovaline_key(v.thread_id) = tovaline_key($1) AND tovaline_key(v.checkpoint_ns) = tovaline_key($2)
                  AND tovaline_key(v.channel) = tovaline_key(a.address ->> 0) AND v.version = a.address ->> 1)
)sql",
                                                   {thread_id, kRootNamespace, addresses.dump()});
    return found.integer(0, 0) == static_cast<std::int64_t>(addresses.size());
}

}  // namespace

PostgresCheckpointStore::PostgresCheckpointStore(const std::string& conn_str, std::size_t pool_size)
    : pool_(std::make_unique<postgres::ConnectionPool>(conn_str, pool_size, kWhat)) {
    pool_->run([](Connection& connection, bool) { postgres_schema::migrate(connection); });
    heartbeat_ = std::make_unique<checkpoint::ClaimHeartbeat>([this](const checkpoint::ClaimHeartbeat::Claims& claims) {
        json renewed = json::array();
        for (const auto& [thread_id, owner] : claims) renewed.push_back(json::array({thread_id, owner}));
        pool_->run([&](Connection& connection, bool) {
            connection.exec(R"sql(
UPDATE tovaline_thread_claims c SET expires_at = clock_timestamp() + $2::interval
  FROM json_array_elements($1::json) AS a(claim)
 WHERE tovaline_key(c.thread_id) = tovaline_key(a.claim ->> 0) AND c.owner = a.claim ->> 1
)sql",
                            {renewed.dump(), kLease});
        });
    });
}

PostgresCheckpointStore::~PostgresCheckpointStore() = default;

std::shared_ptr<checkpoint::ThreadClaim> PostgresCheckpointStore::claim_thread(const std::string& thread_id) {
    std::shared_ptr<checkpoint::ThreadClaim> local = CheckpointStore::claim_thread(thread_id);
    const std::string owner = core::new_uuid_v7();
    const bool taken = pool_->run([&](Connection& connection, bool) {
        // Taken when the thread has no claim or only one that lapsed; a retry
        // after a lost acknowledgement finds its own.
        return connection.exec(R"sql(
INSERT INTO tovaline_thread_claims (thread_id, owner, expires_at) VALUES ($1, $2, clock_timestamp() + $3::interval)
ON CONFLICT (tovaline_key(thread_id)) DO UPDATE SET owner = EXCLUDED.owner, expires_at = EXCLUDED.expires_at
 WHERE tovaline_thread_claims.expires_at <= clock_timestamp() OR tovaline_thread_claims.owner = EXCLUDED.owner
RETURNING 1
)sql",
                               {thread_id, owner, kLease})
                   .rows() == 1;
    });
    if (!taken) throw checkpoint::ThreadBusy(thread_id);
    heartbeat_->add(thread_id, owner);
    return std::make_shared<checkpoint::ThreadClaim>(thread_id, owner, [this, local, thread_id, owner] {
        heartbeat_->drop(owner);
        pool_->run([&](Connection& connection, bool) {
            connection.exec("DELETE FROM tovaline_thread_claims WHERE tovaline_key(thread_id) = tovaline_key($1) AND owner = $2",
                            {thread_id, owner});
        });
        local->release();
    });
}

void PostgresCheckpointStore::save(const checkpoint::Checkpoint& checkpoint) { store(checkpoint, {}); }

std::vector<std::string> PostgresCheckpointStore::save_in_run(const checkpoint::Checkpoint& checkpoint,
                                                              const checkpoint::RunSaveHints& hints,
                                                              const checkpoint::ThreadClaim* claim) {
    return store(checkpoint, hints, claim);
}

std::vector<std::string> PostgresCheckpointStore::store(const checkpoint::Checkpoint& checkpoint,
                                                        const checkpoint::RunSaveHints& hints,
                                                        const checkpoint::ThreadClaim* claim) {
    checkpoint::EncodedCheckpoint encoded = checkpoint::encode_checkpoint(checkpoint, hints);
    const Param parent = checkpoint.parent_id.empty() ? Param() : Param(checkpoint.parent_id);
    // A repeated save of the same checkpoint writes the same rows: safe to retry.
    pool_->run([&](Connection& connection, bool) {
        postgres::Transaction transaction(connection);
        connection.exec(kLockThread, {checkpoint.thread_id});
        check_claim(connection, claim);
        // Under the thread's lock no delete can remove a value between this
        // check and the commit. A value stored before that has gone since (the
        // thread was deleted) has every value stored again, so the checkpoint is whole.
        if (!values_present(connection, checkpoint.thread_id, encoded)) {
            encoded = checkpoint::encode_checkpoint(checkpoint, {{}, hints.appended});
        }
        // Decided on each attempt: a retry after a lost acknowledgement finds
        // the first attempt's segment at the tip and branches after it.
        if (checkpoint::has_lists(encoded)) place_lists(connection, checkpoint, encoded);
        connection.exec(R"sql(
WITH stored_blobs AS (
    INSERT INTO tovaline_checkpoint_blobs (thread_id, checkpoint_ns, channel, version, type, blob)
    SELECT $1, $2, b.channel, b.version, $7, b.blob::json
      FROM json_to_recordset($6::json) AS b(channel text, version text, blob text)
    ON CONFLICT DO NOTHING),
stored_segments AS (
    INSERT INTO tovaline_checkpoint_segments (thread_id, checkpoint_ns, channel, lineage, start, stop, type, blob)
    SELECT $1, $2, s.channel, s.lineage, s.start, s.stop, $7, s.blob::json
      FROM json_to_recordset($9::json) AS s(channel text, lineage text, start bigint, stop bigint, blob text))
INSERT INTO tovaline_checkpoints (thread_id, checkpoint_ns, checkpoint_id, parent_checkpoint_id, checkpoint, metadata)
VALUES ($1, $2, $3, $4, $5::json, $8::json)
ON CONFLICT (tovaline_key(thread_id), tovaline_key(checkpoint_ns), tovaline_key(checkpoint_id)) DO UPDATE SET
    parent_checkpoint_id = EXCLUDED.parent_checkpoint_id,
    checkpoint = EXCLUDED.checkpoint,
    metadata = EXCLUDED.metadata
)sql",
                        {checkpoint.thread_id, kRootNamespace, checkpoint.id, parent, encoded.document,
                         new_blob_rows(encoded), checkpoint::kJsonType, encoded.metadata, new_segment_rows(encoded)});
        transaction.commit();
    });
    return checkpoint::content_versions(encoded);
}

std::vector<checkpoint::Checkpoint> PostgresCheckpointStore::select_checkpoints(const std::string& sql,
                                                                    const std::vector<Param>& params) {
    return pool_->run([&](Connection& connection, bool) {
        // One snapshot for the statement and the reads of the lists in segments after it.
        postgres::Transaction transaction(connection, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
        const postgres::Result result = connection.exec(sql, params);
        // Every picked checkpoint is of one thread, so a value is known by its channel and version.
        std::map<std::pair<std::string, std::string>, json> values;
        int row = 0;
        for (; row < result.rows() && result.integer(row, 0) == 0; ++row) {
            values.emplace(std::pair(result.text(row, 2), result.text(row, 3)),
                           checkpoint::parse_stored(result.text(row, 4), "channel value"));
        }
        std::vector<checkpoint::Checkpoint> checkpoints;
        checkpoints.reserve(static_cast<std::size_t>(result.rows() - row));
        for (; row < result.rows(); ++row) {
            const checkpoint::CheckpointRow fields{result.text(row, 2), result.text(row, 3),
                                               result.is_null(row, 4) ? std::string() : result.text(row, 4),
                                               result.text(row, 5), result.text(row, 6)};
            checkpoints.push_back(checkpoint::decode_checkpoint(fields, [&](const checkpoint::BlobAddress& address) {
                if (address.chain) return read_list(connection, lists_, fields.thread_id, address);
                const auto found = values.find(std::pair(address.channel, address.version));
                return found == values.end() ? std::nullopt : std::optional<json>(found->second);
            }));
        }
        transaction.commit();
        return checkpoints;
    });
}

std::optional<checkpoint::Checkpoint> PostgresCheckpointStore::load_latest(const std::string& thread_id) {
    std::vector<checkpoint::Checkpoint> found = list(thread_id, 1);
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

std::optional<checkpoint::Checkpoint> PostgresCheckpointStore::load_by_id(const std::string& checkpoint_id) {
    std::vector<checkpoint::Checkpoint> found = select_checkpoints(
        select_checkpoints_sql("WHERE tovaline_key(c.checkpoint_id) = tovaline_key($1) ORDER BY c.seq DESC LIMIT 1"),
        {checkpoint_id});
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

std::vector<checkpoint::Checkpoint> PostgresCheckpointStore::list(const std::string& thread_id, int limit) {
    checkpoint::check_limit(limit, "list");
    const std::string limit_text = text_of(limit);
    return select_checkpoints(select_checkpoints_sql(
                                  "WHERE tovaline_key(c.thread_id) = tovaline_key($1) AND tovaline_key(c.checkpoint_ns) = tovaline_key($2)"
                                  " ORDER BY c.seq DESC LIMIT $3"),
                              {thread_id, kRootNamespace, limit_text});
}

void PostgresCheckpointStore::delete_thread(const std::string& thread_id) {
    lists_.forget(thread_id);
    pool_->run([&](Connection& connection, bool) {
        postgres::Transaction transaction(connection);
        connection.exec(kLockThread, {thread_id});
        connection.exec(R"sql(
WITH deleted_writes AS (DELETE FROM tovaline_checkpoint_writes WHERE tovaline_key(thread_id) = tovaline_key($1)),
     deleted_blobs AS (DELETE FROM tovaline_checkpoint_blobs WHERE tovaline_key(thread_id) = tovaline_key($1)),
     deleted_segments AS (DELETE FROM tovaline_checkpoint_segments WHERE tovaline_key(thread_id) = tovaline_key($1))
DELETE FROM tovaline_checkpoints WHERE tovaline_key(thread_id) = tovaline_key($1)
)sql",
                        {thread_id});
        transaction.commit();
    });
}

void PostgresCheckpointStore::put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                         const checkpoint::PendingWrite& write) {
    store_write(thread_id, parent_checkpoint_id, write, nullptr);
}

void PostgresCheckpointStore::put_writes_in_run(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                                const checkpoint::PendingWrite& write, const checkpoint::ThreadClaim* claim) {
    store_write(thread_id, parent_checkpoint_id, write, claim);
}

void PostgresCheckpointStore::store_write(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                          const checkpoint::PendingWrite& write, const checkpoint::ThreadClaim* claim) {
    const std::string document = checkpoint::encode_write(write);
    const std::vector<Param> params{thread_id, kRootNamespace,   parent_checkpoint_id, write.task_id,
                                    write.task_path, checkpoint::kJsonType, document};
    pool_->run([&](Connection& connection, bool retry) {
        // idx keeps the order of arrival per checkpoint. A retry after a broken
        // connection may follow a first attempt that did commit: it then adds
        // the write only when an identical one is not already there.
        static const std::string insert = R"sql(
INSERT INTO tovaline_checkpoint_writes (thread_id, checkpoint_ns, checkpoint_id, task_id, idx, task_path, type, blob)
SELECT $1, $2, $3, $4,
       (SELECT coalesce(max(idx), -1) + 1 FROM tovaline_checkpoint_writes
         WHERE tovaline_key(thread_id) = tovaline_key($1) AND tovaline_key(checkpoint_ns) = tovaline_key($2)
           AND tovaline_key(checkpoint_id) = tovaline_key($3)),
       $5, $6, $7::json
)sql";
        static const std::string insert_once = insert + R"sql(
 WHERE NOT EXISTS (SELECT 1 FROM tovaline_checkpoint_writes
                    WHERE tovaline_key(thread_id) = tovaline_key($1) AND tovaline_key(checkpoint_ns) = tovaline_key($2)
                      AND tovaline_key(checkpoint_id) = tovaline_key($3) AND tovaline_key(task_id) = tovaline_key($4)
                      AND task_path = $5 AND blob::text = $7::text)
)sql";
        // A claimed run's write is checked in the same transaction; others are one statement.
        std::optional<postgres::Transaction> transaction;
        if (claim != nullptr && !claim->owner().empty()) {
            transaction.emplace(connection);
            check_claim(connection, claim);
        }
        connection.exec(retry ? insert_once : insert, params);
        if (transaction) transaction->commit();
    });
}

std::vector<checkpoint::PendingWrite> PostgresCheckpointStore::get_writes(const std::string& thread_id,
                                                              const std::string& parent_checkpoint_id) {
    return pool_->run([&](Connection& connection, bool) {
        const postgres::Result result = connection.exec(R"sql(
SELECT task_id, task_path, blob FROM tovaline_checkpoint_writes
 WHERE tovaline_key(thread_id) = tovaline_key($1) AND tovaline_key(checkpoint_ns) = tovaline_key($2)
   AND tovaline_key(checkpoint_id) = tovaline_key($3)
 ORDER BY idx, task_id
)sql",
                                                        {thread_id, kRootNamespace, parent_checkpoint_id});
        std::vector<checkpoint::PendingWrite> writes;
        writes.reserve(static_cast<std::size_t>(result.rows()));
        for (int row = 0; row < result.rows(); ++row) {
            writes.push_back(checkpoint::decode_write(result.text(row, 0), result.text(row, 1), result.text(row, 2)));
        }
        return writes;
    });
}

void PostgresCheckpointStore::clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) {
    pool_->run([&](Connection& connection, bool) {
        connection.exec(
            "DELETE FROM tovaline_checkpoint_writes WHERE tovaline_key(thread_id) = tovaline_key($1)"
            " AND tovaline_key(checkpoint_ns) = tovaline_key($2) AND tovaline_key(checkpoint_id) = tovaline_key($3)",
            {thread_id, kRootNamespace, parent_checkpoint_id});
    });
}

std::uint64_t PostgresCheckpointStore::blob_count() {
    return pool_->run([](Connection& connection, bool) {
        return static_cast<std::uint64_t>(
            connection
                .exec("SELECT (SELECT count(*) FROM tovaline_checkpoint_blobs) + (SELECT count(*) FROM tovaline_checkpoint_segments)")
                .integer(0, 0));
    });
}

}  // namespace tovaline::postgres
