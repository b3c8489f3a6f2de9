#include "tovaline/postgres/postgres_checkpoint_store.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <optional>
#include <string>
#include <utility>

#include "list_cache_identity.hpp"
#include "postgres_claims.hpp"
#include "postgres_locks.hpp"
#include "postgres_schema.hpp"
#include "postgres_transaction.hpp"
#include "tovaline/checkpoint/checkpoint_codec.hpp"
#include "tovaline/checkpoint/claim_keeper.hpp"
#include "tovaline/postgres/claim_lease.hpp"
#include "tovaline/core/json_string.hpp"
#include "tovaline/core/run_cancellation.hpp"
#include "tovaline/core/run_stop_signal.hpp"
#include "tovaline/core/uuid.hpp"

namespace tovaline::postgres {
namespace {

using postgres::Connection;
using postgres::Param;
using checkpoint::kRootNamespace;

constexpr const char* kWhat = "PostgresCheckpointStore";

// How long a run's own end of its claim waits for the server before the keeper takes it over.
constexpr std::chrono::milliseconds kClaimEndWait = Connection::kStopAnswerWait;

// How long a claim lasts unless renewed, as an interval the server adds to its clock.
const std::string kLease = std::to_string(postgres::kClaimLease.count()) + " seconds";

bool in_database(const checkpoint::ThreadClaim* claim) { return claim != nullptr && claim->in_database(); }

// A run its caller gave up on writes nothing more once its claim is being ended.
void refuse_if_released(const checkpoint::ThreadClaim* claim) {
    if (in_database(claim) && claim->released()) {
        throw checkpoint::ClaimLost(claim->thread_id(), checkpoint::ClaimLoss::given_up);
    }
}

// The statement that opens a run's write of `thread_id` under `claim` (none:
// a write without one): the thread's lock and, under it, the check of the
// claim, which is the parent's for a nested run's thread. `stored_checkpoint`:
// see kHoldThread.
postgres::Statement hold_thread(const std::string& thread_id, const checkpoint::ThreadClaim* claim,
                                Param stored_checkpoint = {}) {
    if (!in_database(claim)) return {kHoldThread, {thread_id, Param(), Param(), std::move(stored_checkpoint)}};
    return {kHoldThread, {thread_id, claim->thread_id(), claim->owner(), std::move(stored_checkpoint)}};
}

// Runs a writer's transaction, turning the failure of its claim's check into
// ClaimLost (of `claim_thread`, the thread the claim is for).
template <class Write>
void under_claim(const std::string& claim_thread, Write&& write) {
    try {
        write();
    } catch (const postgres::ServerError& error) {
        if (error.state() == postgres::kClaimGone) throw checkpoint::ClaimLost(claim_thread, checkpoint::ClaimLoss::no_claim);
        if (error.state() == postgres::kClaimTaken) {
            throw checkpoint::ClaimLost(claim_thread, checkpoint::ClaimLoss::another_owner);
        }
        throw;
    }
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

// The selection of select_checkpoints_sql that reads a thread's newest
// checkpoints: $1 the thread, $2 its namespace, $3 how many.
constexpr std::string_view kThreadCheckpoints =
    "WHERE tovaline_key(c.thread_id) = tovaline_key($1) AND tovaline_key(c.checkpoint_ns) = tovaline_key($2)";
constexpr std::string_view kNewestFirst = " ORDER BY c.seq DESC LIMIT $3";
// Added to it: only while owner $4 holds the thread's claim, which the
// exchange tried to take just before, so a refused claim reads nothing.
constexpr std::string_view kWhileClaimed = R"sql( AND EXISTS (
    SELECT 1 FROM tovaline_thread_claims k WHERE tovaline_key(k.thread_id) = tovaline_key($1) AND k.owner = $4))sql";

// The query of a thread's newest checkpoints ($1 the thread, $2 its namespace, $3 how many).
const std::string& newest_sql() {
    static const std::string newest = select_checkpoints_sql(std::string(kThreadCheckpoints).append(kNewestFirst));
    return newest;
}

std::string text_of(std::int64_t number) { return std::to_string(number); }

// The list `address` keeps along its chain: the elements `lists` holds
// already, then one range scan of the segment key index per link.
std::optional<checkpoint::SharedList> read_list(Connection& connection, checkpoint::ListCache& lists,
                                                const std::string& thread_id, const checkpoint::BlobAddress& address) {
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

// What a save reads to place the lists in segments of its checkpoint, under
// the thread's lock: the parent's document and the tip of the last lineage of
// each of its lists (the only lineages a placement looks at): the parent by
// its id's own index (a plan for any parameters that led with the thread would
// scan the thread's checkpoints), each tip by one probe of the segment key.
constexpr std::string_view kListTips = R"sql(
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
)sql";

// Decides where the lists in segments of `encoded` go, from what kListTips found.
void place_lists(const postgres::Result& found, const checkpoint::Checkpoint& checkpoint,
                 checkpoint::EncodedCheckpoint& encoded) {
    std::optional<std::string> parent;
    std::map<std::pair<std::string, std::string>, std::int64_t> tips;  // (channel, lineage) -> stop
    for (int row = 0; row < found.rows(); ++row) {
        if (!found.is_null(row, 0)) {
            parent = found.text(row, 0);
        } else if (!found.is_null(row, 3)) {
            tips.emplace(std::pair(found.text(row, 1), found.text(row, 2)), found.integer(row, 3));
        }
    }
    checkpoint::place_lists(encoded, checkpoint, parent, [&](const std::string& channel, const std::string& lineage) {
        const auto tip = tips.find(std::pair(channel, lineage));
        return tip == tips.end() ? std::nullopt : std::optional<std::int64_t>(tip->second);
    });
}

// The values `encoded` refers to without their text, as [[channel, version]]
// ("" when there are none).
std::string stored_addresses(const checkpoint::EncodedCheckpoint& encoded) {
    json addresses = json::array();
    for (const checkpoint::ChannelBlob& blob : encoded.blobs) {
        if (blob.stored) addresses.push_back(json::array({blob.channel, blob.version}));
    }
    return addresses.empty() ? std::string() : addresses.dump();
}

// How many of the values stored_addresses lists ($3) are still stored, each
// found by one probe of the value table's key index.
constexpr std::string_view kValuesPresent = R"sql(
SELECT count(*) = json_array_length($3::json) FROM json_array_elements($3::json) AS a(address)
 WHERE EXISTS (SELECT 1 FROM tovaline_checkpoint_blobs v
                WHERE tovaline_key(v.thread_id) = tovaline_key($1) AND tovaline_key(v.checkpoint_ns) = tovaline_key($2)
                  AND tovaline_key(v.channel) = tovaline_key(a.address ->> 0) AND v.version = a.address ->> 1)
)sql";

constexpr std::string_view kInsertCheckpoint = R"sql(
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
)sql";

}  // namespace

namespace {

// Runs a call of the claim keeper hearing a stop at `until` beside the
// keeper's own: a renewal or an end still waiting (for a row lock, a silent
// network) once the leases it serves have ended is of no use, and holds up the
// keeper's other claims.
template <class Call>
void by(checkpoint::ClaimKeeper::Clock::time_point until, const Call& call) {
    const core::RunStopSignal stop(core::RunCancellationScope::current(), nullptr, until);
    const core::RunCancellationScope hears(stop.token());
    call();
}

// The key of the session lock a store holds on every connection: a random
// positive 32-bit integer, its own among the stores on the database.
std::string new_holder_key() {
    std::random_device entropy;
    return std::to_string(std::uniform_int_distribution<std::int32_t>(1, std::numeric_limits<std::int32_t>::max())(entropy));
}

}  // namespace

PostgresCheckpointStore::PostgresCheckpointStore(const std::string& conn_str, std::size_t pool_size)
    : conn_str_(conn_str), holder_(new_holder_key()),
      pool_(std::make_unique<postgres::ConnectionPool>(conn_str, pool_size, kWhat, [this] { return std::optional(session_lock()); })) {
    pool_->run([this](Connection& connection, bool) {
        postgres_schema::migrate(connection);
        behind_pooler_ = connection.pooled();
    });
    lists_ = checkpoint::ListCache::of_database(list_cache_identity(conn_str));
    // The keeper's calls run on its own thread and connection: a renewal never
    // waits for the pool, which the runs' saves may fill.
    keeper_ = std::make_unique<checkpoint::ClaimKeeper>(
        kClaimLease,
        [this](const std::vector<checkpoint::ClaimKeeper::Claim>& claims, checkpoint::ClaimKeeper::Clock::time_point until) {
            json renewed = json::array();
            for (const auto& claim : claims) renewed.push_back(json::array({claim.thread_id, claim.owner}));
            by(until, [&] { keeper_connection().exec(postgres::renew_claims_sql(), {renewed.dump(), kLease}); });
        },
        [this](const checkpoint::ClaimKeeper::Claim& claim, checkpoint::ClaimKeeper::Clock::time_point until) {
            by(until, [&] { keeper_connection().exec(postgres::end_claim_sql(), {claim.thread_id, claim.owner}); });
        });
}

PostgresCheckpointStore::~PostgresCheckpointStore() = default;

postgres::Statement PostgresCheckpointStore::session_lock() const { return {postgres::kHoldSession, {holder_}}; }

Connection& PostgresCheckpointStore::keeper_connection() {
    // Only the keeper's thread calls it. A connection found broken is opened
    // anew; one that cannot be fails this call, which the keeper tries again.
    if (!keeper_connection_ || keeper_connection_->broken()) {
        keeper_connection_.reset();
        keeper_connection_ = std::make_unique<Connection>(conn_str_, kWhat, session_lock());
    }
    return *keeper_connection_;
}

std::shared_ptr<checkpoint::ThreadClaim> PostgresCheckpointStore::claim_thread(const std::string& thread_id) {
    // Taken in the database by the run's first operation on the thread.
    return claim_in_process(thread_id, core::new_uuid_v7(), [this](const checkpoint::ThreadClaim& held) {
        // One try, on a connection that works, with a short bound: otherwise
        // (the database away, silent or busy) the keeper takes the end over at
        // once, and the run returns without waiting for the database.
        keeper_->end(held, [&] {
            pool_->run_once_if_free([&](Connection& connection) {
                connection.exec_within(kClaimEndWait, postgres::end_claim_sql(), {held.thread_id(), held.owner()});
            });
        });
    });
}

postgres::Statement PostgresCheckpointStore::take_statement(const checkpoint::ThreadClaim& claim,
                                                            const std::optional<std::string>& handed_over) const {
    return {postgres::take_claim_sql(),
            {claim.thread_id(), claim.owner(), kLease, behind_pooler_ ? Param() : Param(holder_),
             handed_over ? Param(*handed_over) : Param()}};
}

void PostgresCheckpointStore::take_claim(const checkpoint::ThreadClaim& claim) {
    if (claim.taken() || !claim.in_database()) return;
    refuse_if_released(&claim);
    const std::optional<std::string> handed_over = keeper_->handed_over(claim.thread_id());
    pool_->run([&](Connection& connection, bool) {
        postgres::check_taken(connection.run_all({take_statement(claim, handed_over)}).front(), claim.thread_id());
    });
    keeper_->taken(claim);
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
    refuse_if_released(claim);
    checkpoint::EncodedCheckpoint encoded = checkpoint::encode_checkpoint(checkpoint, hints);
    const Param parent = checkpoint.parent_id.empty() ? Param() : Param(checkpoint.parent_id);
    const std::string addresses = stored_addresses(encoded);
    const bool lists = checkpoint::has_lists(encoded);
    // The run's first operation takes its claim in its own transaction; its
    // final save ends it in its own.
    const bool taking = in_database(claim) && !claim->taken();
    const bool ending = in_database(claim) && hints.ends_claim;
    const std::string& claim_thread = in_database(claim) ? claim->thread_id() : checkpoint.thread_id;
    const std::optional<std::string> handed_over = taking ? keeper_->handed_over(checkpoint.thread_id) : std::nullopt;
    // A repeated save of the same checkpoint writes the same rows: safe to retry.
    pool_->run([&](Connection& connection, bool retry) {
        postgres::Transaction transaction(connection);
        // A retried final save may follow a first attempt that committed, and
        // so ended the claim: it first asks, under the thread's lock, whether
        // that checkpoint is stored (then it writes nothing again); if not, it
        // is fenced as any save. The lock is the transaction's from then on.
        if (retry && ending) {
            bool stored_before = false;
            under_claim(claim_thread, [&] {
                stored_before = connection
                                    .run_all({hold_thread(checkpoint.thread_id, taking ? nullptr : claim,
                                                          Param(checkpoint.id))})
                                    .front()
                                    .text(0, 0) == "f";
            });
            if (stored_before) {
                transaction.commit();
                return;
            }
        }
        // BEGIN and the thread's lock go with the save's first statement:
        // tovaline_hold_thread, which checks the claim under the lock, or the
        // claim's taking. A save that refers to nothing stored, places no list
        // and takes no claim is one exchange. Otherwise the first asks, under
        // the lock, whether those values are still stored (a value stored
        // before that has gone since, the thread deleted, has every value
        // stored again, so the checkpoint is whole) and where its lists go
        // (decided on each attempt: a retry after a lost acknowledgement finds
        // the first attempt's segment at the tip and branches after it).
        std::vector<postgres::Statement> exchange{taking ? take_statement(*claim, handed_over)
                                                         : hold_thread(checkpoint.thread_id, claim)};
        if (taking || !addresses.empty() || lists) {
            if (!addresses.empty()) exchange.push_back({kValuesPresent, {checkpoint.thread_id, kRootNamespace, addresses}});
            if (lists) exchange.push_back({kListTips, {checkpoint.thread_id, kRootNamespace, parent}});
            std::vector<postgres::Result> found;
            under_claim(claim_thread, [&] { found = connection.run_all(exchange); });
            if (taking) postgres::check_taken(found.front(), checkpoint.thread_id);
            if (!addresses.empty() && found[1].text(0, 0) != "t") {
                encoded = checkpoint::encode_checkpoint(checkpoint, {{}, hints.appended});
            }
            if (lists) place_lists(found.back(), checkpoint, encoded);
            exchange.clear();
        }
        const std::string blob_rows = new_blob_rows(encoded);
        const std::string segment_rows = new_segment_rows(encoded);
        exchange.push_back({kInsertCheckpoint,
                            {checkpoint.thread_id, kRootNamespace, checkpoint.id, parent, encoded.document, blob_rows,
                             checkpoint::kJsonType, encoded.metadata, segment_rows}});
        if (ending) exchange.push_back({postgres::end_claim_sql(), {claim->thread_id(), claim->owner()}});
        under_claim(claim_thread, [&] { transaction.commit_after(std::move(exchange)); });
    });
    if (ending) {
        keeper_->ended(*claim);
    } else if (taking) {
        keeper_->taken(*claim);
    }
    return checkpoint::content_versions(encoded);
}

std::vector<checkpoint::Checkpoint> PostgresCheckpointStore::select_checkpoints(const std::string& sql,
                                                                    const std::vector<Param>& params,
                                                                    const checkpoint::ThreadClaim* taking,
                                                                    bool lend_lists) {
    std::optional<std::string> handed_over;
    if (taking != nullptr) {
        refuse_if_released(taking);
        handed_over = keeper_->handed_over(taking->thread_id());
    }
    std::vector<checkpoint::Checkpoint> read = pool_->run([&](Connection& connection, bool) {
        // One snapshot for the checkpoints and the reads of their lists in segments.
        postgres::Transaction transaction(connection, postgres::Transaction::Kind::snapshot_read);
        // The claim commits on its own, before the snapshot: taking it again
        // on a retry finds it its own.
        std::vector<postgres::Statement> exchange;
        if (taking != nullptr) {
            exchange.push_back(take_statement(*taking, handed_over));
            exchange.back().commit_after = true;
        }
        exchange.push_back({sql, params});
        std::vector<postgres::Result> results = connection.run_all(exchange);
        if (taking != nullptr) postgres::check_taken(results.front(), taking->thread_id());
        const postgres::Result& result = results.back();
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
            const auto list_value = [&](const checkpoint::BlobAddress& address) {
                return read_list(connection, *lists_, fields.thread_id, address);
            };
            checkpoints.push_back(checkpoint::decode_checkpoint(fields, [&](const checkpoint::BlobAddress& address) {
                const auto found = values.find(std::pair(address.channel, address.version));
                return found == values.end() ? std::nullopt : std::optional<json>(found->second);
            }, list_value, lend_lists || taking != nullptr));
        }
        transaction.commit();
        return checkpoints;
    });
    if (taking != nullptr) keeper_->taken(*taking);
    return read;
}

std::optional<checkpoint::Checkpoint> PostgresCheckpointStore::load_latest(const std::string& thread_id) {
    std::vector<checkpoint::Checkpoint> found = list(thread_id, 1);
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

std::optional<checkpoint::Checkpoint> PostgresCheckpointStore::load_latest_lent(const std::string& thread_id) {
    std::vector<checkpoint::Checkpoint> found =
        select_checkpoints(newest_sql(), {thread_id, kRootNamespace, "1"}, nullptr, true);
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

std::optional<checkpoint::Checkpoint> PostgresCheckpointStore::load_latest_claimed(const checkpoint::ThreadClaim& claim) {
    if (claim.taken() || !claim.in_database()) return CheckpointStore::load_latest_claimed(claim);
    static const std::string latest_while_claimed = select_checkpoints_sql(
        std::string(kThreadCheckpoints).append(kWhileClaimed).append(kNewestFirst));
    std::vector<checkpoint::Checkpoint> found =
        select_checkpoints(latest_while_claimed, {claim.thread_id(), kRootNamespace, "1", claim.owner()}, &claim);
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

std::vector<checkpoint::Checkpoint> PostgresCheckpointStore::list(const std::string& thread_id, int limit) {
    checkpoint::check_limit(limit, "list");
    const std::string limit_text = text_of(limit);
    return select_checkpoints(newest_sql(), {thread_id, kRootNamespace, limit_text});
}

void PostgresCheckpointStore::delete_thread(const std::string& thread_id) {
    lists_->forget(thread_id);
    pool_->run([&](Connection& connection, bool) {
        postgres::Transaction transaction(connection);
        transaction.commit_after({{kLockThread, {thread_id}}, {R"sql(
WITH deleted_writes AS (DELETE FROM tovaline_checkpoint_writes WHERE tovaline_key(thread_id) = tovaline_key($1)),
     deleted_blobs AS (DELETE FROM tovaline_checkpoint_blobs WHERE tovaline_key(thread_id) = tovaline_key($1)),
     deleted_segments AS (DELETE FROM tovaline_checkpoint_segments WHERE tovaline_key(thread_id) = tovaline_key($1))
DELETE FROM tovaline_checkpoints WHERE tovaline_key(thread_id) = tovaline_key($1)
)sql", {thread_id}}});
    });
}

void PostgresCheckpointStore::put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                         const checkpoint::PendingWrite& write) {
    store_write(thread_id, parent_checkpoint_id, write, nullptr);
}

void PostgresCheckpointStore::put_writes_in_run(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                                const checkpoint::PendingWrite& write, const checkpoint::ThreadClaim* claim) {
    if (in_database(claim)) take_claim(*claim);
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
        const std::string& statement = retry ? insert_once : insert;
        refuse_if_released(claim);
        if (!in_database(claim)) {
            connection.exec(statement, params);
            return;
        }
        // A claimed run's write is checked under the thread's lock, in the same exchange.
        postgres::Transaction transaction(connection);
        under_claim(claim->thread_id(),
                    [&] { transaction.commit_after({hold_thread(thread_id, claim), {statement, params}}); });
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
