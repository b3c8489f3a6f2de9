/*
 * Keeps threads' checkpoints, channel values, growing lists and pending writes in an SQLite
 * database whose schema sqlite_schema::migrate brings up to date. A save encodes the checkpoint
 * first. Then, in one write of the shared writer, it stores list segments (split into rows of
 * about a kilobyte), then whole channel values, then the checkpoint row. Loads read the checkpoint
 * rows in a read transaction under the database mutex, then fill in values from the blob table and
 * lists through the shared list cache. For a database in a file, thread claims go through
 * FileClaims and are checked in the same write transaction as the run's work (fenced); otherwise
 * the base store's claims apply.
 */
#include "tovaline/sqlite/sqlite_checkpoint_store.hpp"

#include <chrono>
#include <mutex>
#include <string_view>
#include <vector>

#include "file_claims.hpp"
#include "list_cache_identity.hpp"
#include "sqlite_schema.hpp"
#include "tovaline/checkpoint/checkpoint_codec.hpp"
#include "tovaline/core/uuid.hpp"
#include "tovaline/sqlite/database.hpp"
#include "tovaline/sqlite/shared_writes.hpp"

namespace tovaline::sqlite {
namespace {

using sqlite::Database;
using sqlite::Statement;
using sqlite::Transaction;
using checkpoint::kRootNamespace;

// The name handed to Database when the connection is opened.
constexpr const char* kWhat = "SqliteCheckpointStore";

// A row of an index-like b-tree (a WITHOUT ROWID table) holds up to about a
// kilobyte on a 4 kB page before it spills onto overflow pages.
constexpr std::size_t kRowBytes = 1000;
constexpr std::size_t kRowOverhead = 40;  // the record's header, start, part, stop and type
// A floor on a part's size: when a key is so long that fewer bytes than this would remain, each
// part still takes this many and the row goes past kRowBytes.
constexpr std::size_t kLeastPartBytes = 256;

// `text` cut into parts that keep each row, with its key, within kRowBytes,
// never inside a UTF-8 sequence (each part is text of its own).
std::vector<std::string_view> segment_parts(std::string_view text, std::size_t key_bytes) {
    // With a 60-byte key, 60 + 40 + 256 = 356 is under 1000, so room is 1000 - 60 - 40 = 900. With
    // an 800-byte key the sum is 1096, which is not under 1000, so room falls back to 256.
    const std::size_t room = key_bytes + kRowOverhead + kLeastPartBytes < kRowBytes ? kRowBytes - key_bytes - kRowOverhead
                                                                                   : kLeastPartBytes;
    std::vector<std::string_view> parts;
    // Text of room bytes or fewer is a single part. Empty text still yields one empty part, so
    // every segment writes at least a part 0, which blob_count relies on.
    while (text.size() > room) {
        std::size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        parts.push_back(text.substr(0, cut));
        text.remove_prefix(cut);
    }
    parts.push_back(text);
    return parts;
}

// The list `address` keeps along its chain: the elements `lists` holds
// already, then one range scan of the segment key per link.
std::optional<checkpoint::SharedList> read_list(Database& db, checkpoint::ListCache& lists,
                                                const std::string& thread_id, const checkpoint::BlobAddress& address) {
    // lists.read calls back with a lineage and a range of starts, from `from` up to but not
    // including `to`. The scan returns every stored segment in that range, in start order.
    return lists.read(thread_id, address.channel, *address.chain, [&](const std::string& lineage, std::int64_t from, std::int64_t to) {
        Statement& query = db.prepare(
            "SELECT start, blob FROM tovaline_checkpoint_segments WHERE thread_id = ? AND checkpoint_ns = ? "
            "AND channel = ? AND lineage = ? AND start >= ? AND start < ? ORDER BY start, part");
        query.bind(1, thread_id).bind(2, kRootNamespace).bind(3, address.channel).bind(4, lineage).bind(5, from).bind(6, to);
        std::vector<checkpoint::StoredSegment> segments;
        while (query.step()) {
            const std::int64_t start = query.integer(0);
            // Rows arrive ordered by start, then part. A new start opens a segment, and each
            // further row with the same start is its next part, so parts 0 and 1 at start 5 become
            // one segment at 5 with the text segment_parts split.
            if (segments.empty() || segments.back().start != start) segments.push_back({start, {}});
            segments.back().text += query.text(1);  // its parts, in order
        }
        return segments;
    });
}

// Reads the checkpoint rows a query selected (thread_id, checkpoint_id,
// parent_checkpoint_id, checkpoint, metadata), then their channel values; the
// lists shared with the cache when `lend_lists` (a run's load).
std::vector<checkpoint::Checkpoint> read_checkpoints(Database& db, checkpoint::ListCache& lists, Statement& query,
                                                     bool lend_lists = false) {
    // Every selected row is read before any is decoded, so the selecting statement has stepped to
    // its end before the blob and segment queries run on the same connection.
    std::vector<checkpoint::CheckpointRow> rows;
    while (query.step()) {
        // A NULL parent_checkpoint_id, stored for a checkpoint with no parent, comes back as an
        // empty string.
        rows.push_back({query.text(0), query.text(1), query.is_null(2) ? std::string() : query.text(2),
                        query.text(3), query.text(4)});
    }
    std::vector<checkpoint::Checkpoint> checkpoints;
    checkpoints.reserve(rows.size());
    for (const checkpoint::CheckpointRow& row : rows) {
        const auto list_value = [&](const checkpoint::BlobAddress& address) {
            return read_list(db, lists, row.thread_id, address);
        };
        // decode_checkpoint gets two lookups: one row of tovaline_checkpoint_blobs by channel and
        // version, and the list reader above, which shares lists with the cache when lend_lists is
        // set.
        checkpoints.push_back(checkpoint::decode_checkpoint(row, [&](const checkpoint::BlobAddress& address) {
            Statement& blob = db.prepare(
                "SELECT blob FROM tovaline_checkpoint_blobs "
                "WHERE thread_id = ? AND checkpoint_ns = ? AND channel = ? AND version = ?");
            blob.bind(1, row.thread_id).bind(2, kRootNamespace).bind(3, address.channel).bind(4, address.version);
            std::optional<json> value;
            // A version with no row yields an empty optional, which is left to decode_checkpoint
            // to handle.
            if (blob.step()) value = checkpoint::parse_stored(blob.text(0), "channel value");
            // Finished after its single step, before the next address prepares the same SQL again.
            blob.finish();
            return value;
        }, list_value, lend_lists));
    }
    return checkpoints;
}

// Ends in a space so each caller can append its own WHERE clause.
constexpr const char* kSelectCheckpoint =
    "SELECT thread_id, checkpoint_id, parent_checkpoint_id, checkpoint, metadata FROM tovaline_checkpoints ";

}  // namespace

// The schema is migrated before the list cache and claims use the file. claims_ exists only for a
// database in a file, and every claim method below falls back to CheckpointStore when it is null.
SQLiteCheckpointStore::SQLiteCheckpointStore(const std::string& db_path)
    : db_(std::make_unique<Database>(db_path, kWhat)), writes_(std::make_unique<SharedWrites>(*db_)) {
    sqlite_schema::migrate(*db_);
    lists_ = checkpoint::ListCache::of_database(list_cache_identity(*db_));
    if (db_->in_file()) claims_ = std::make_unique<FileClaims>(db_path);
}

SQLiteCheckpointStore::~SQLiteCheckpointStore() = default;

std::shared_ptr<checkpoint::ThreadClaim> SQLiteCheckpointStore::claim_thread(const std::string& thread_id) {
    // A file-backed claim gets a fresh UUIDv7 token, and releasing it calls FileClaims::end on it.
    if (!claims_) return CheckpointStore::claim_thread(thread_id);
    // Taken in the file by the run's first operation on the thread (see fenced).
    return claim_in_process(thread_id, core::new_uuid_v7(),
                            [claims = claims_.get()](const checkpoint::ThreadClaim& held) { claims->end(held); });
}

void SQLiteCheckpointStore::take_claim(const checkpoint::ThreadClaim& claim) {
    // The base store handles a claim already taken, or any claim when there is no file. Otherwise
    // taking a claim is a write transaction whose only work is the fence.
    if (!claims_ || claim.taken()) return CheckpointStore::take_claim(claim);
    fenced(&claim, false, [] {});
}

std::optional<checkpoint::Checkpoint> SQLiteCheckpointStore::load_latest_claimed(const checkpoint::ThreadClaim& claim) {
    std::optional<checkpoint::Checkpoint> latest;
    // A run's load: its lists are shared with the cache, not copied.
    const auto load = [&] {
        std::vector<checkpoint::Checkpoint> found = select_latest(claim.thread_id(), 1, true);
        if (!found.empty()) latest = std::move(found.front());
    };
    // A taken claim, or no file, needs no fence here: the base take_claim runs, then a plain read
    // transaction under the mutex does the load.
    if (!claims_ || claim.taken()) {
        take_claim(claim);
        std::lock_guard lock(db_->mutex());
        Transaction transaction(*db_, Transaction::Kind::Read);
        load();
        transaction.commit();
        return latest;
    }
    // The claim and the load in one write transaction: the state read is the state the claim protects.
    fenced(&claim, false, load);
    return latest;
}

template <class Work>
void SQLiteCheckpointStore::fenced(const checkpoint::ThreadClaim* claim, bool ends_claim, const Work& work,
                                   bool wait_for_disk) {
    // refuse_if_held runs before the write begins. fence runs in the same transaction as work, so
    // the claim and the work commit together. committed runs only after write returns and is never
    // reached if it throws. With a null claim or no FileClaims, only work runs inside the write.
    FileClaims::Fence fence;
    if (claims_ && claim != nullptr) claims_->refuse_if_held(*db_, *claim);
    writes_->write([&] {
        if (claims_ && claim != nullptr) fence = claims_->fence(*db_, *claim, ends_claim);
        work();
    }, wait_for_disk);
    if (claims_ && claim != nullptr) claims_->committed(*claim, fence);
}

// A direct save waits for the disk and carries no claim.
void SQLiteCheckpointStore::save(const checkpoint::Checkpoint& checkpoint) { store(checkpoint, {}, true); }

std::vector<std::string> SQLiteCheckpointStore::save_in_run(const checkpoint::Checkpoint& checkpoint,
                                                            const checkpoint::RunSaveHints& hints,
                                                            const checkpoint::ThreadClaim* claim) {
    // A run's save does not wait for the disk, may carry the run's claim, and returns the versions
    // store reports.
    return store(checkpoint, hints, false, claim);
}

void SQLiteCheckpointStore::store_lists(const checkpoint::Checkpoint& checkpoint, checkpoint::EncodedCheckpoint& encoded) {
    // place_lists gets the parent's stored checkpoint text, or nullopt when parent_id is empty or
    // this thread has no such row.
    std::optional<std::string> parent;
    if (!checkpoint.parent_id.empty()) {
        Statement& query = db_->prepare(
            "SELECT checkpoint FROM tovaline_checkpoints WHERE checkpoint_id = ? AND thread_id = ? AND checkpoint_ns = ?");
        query.bind(1, checkpoint.parent_id).bind(2, checkpoint.thread_id).bind(3, kRootNamespace);
        if (query.step()) parent = query.text(0);
        query.finish();
    }
    // For a channel and lineage, the callback gives the stop of the segment with the highest
    // start, or nullopt when the lineage has no segment yet.
    checkpoint::place_lists(encoded, checkpoint, parent, [&](const std::string& channel, const std::string& lineage) {
        Statement& tip = db_->prepare(
            "SELECT stop FROM tovaline_checkpoint_segments WHERE thread_id = ? AND checkpoint_ns = ? AND channel = ? "
            "AND lineage = ? ORDER BY start DESC LIMIT 1");
        tip.bind(1, checkpoint.thread_id).bind(2, kRootNamespace).bind(3, channel).bind(4, lineage);
        std::optional<std::int64_t> stop;
        if (tip.step()) stop = tip.integer(0);
        tip.finish();
        return stop;
    });
    for (const checkpoint::SegmentRow& segment : encoded.segments) {
        // Only the three variable text columns are counted. For example, a 36-byte thread id, a
        // 10-byte channel and a 14-byte lineage make 60, which gives parts of up to 900 bytes.
        const std::size_t key_bytes = checkpoint.thread_id.size() + segment.channel.size() + segment.at.lineage.size();
        const std::vector<std::string_view> parts = segment_parts(segment.text, key_bytes);
        for (std::size_t part = 0; part < parts.size(); ++part) {
            // Every part is a row of its own with the segment's start and stop, numbered from 0 so
            // that read_list can join them back in order.
            db_->prepare(
                   "INSERT INTO tovaline_checkpoint_segments "
                   "(thread_id, checkpoint_ns, channel, lineage, start, part, stop, type, blob) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")
                .bind(1, checkpoint.thread_id)
                .bind(2, kRootNamespace)
                .bind(3, segment.channel)
                .bind(4, segment.at.lineage)
                .bind(5, segment.at.start)
                .bind(6, static_cast<std::int64_t>(part))
                .bind(7, segment.at.stop)
                .bind(8, checkpoint::kJsonType)
                .bind_unowned(9, parts[part])
                .run();
        }
    }
}

bool SQLiteCheckpointStore::values_present(const std::string& thread_id, const checkpoint::EncodedCheckpoint& encoded) {
    for (const checkpoint::ChannelBlob& blob : encoded.blobs) {
        // Only blobs marked stored are checked. The first missing one returns false, and an
        // encoding with none marked returns true.
        if (!blob.stored) continue;
        Statement& query = db_->prepare(
            "SELECT 1 FROM tovaline_checkpoint_blobs "
            "WHERE thread_id = ? AND checkpoint_ns = ? AND channel = ? AND version = ?");
        query.bind(1, thread_id).bind(2, kRootNamespace).bind(3, blob.channel).bind(4, blob.version);
        const bool present = query.step();
        query.finish();
        if (!present) return false;
    }
    return true;
}

std::vector<std::string> SQLiteCheckpointStore::store(const checkpoint::Checkpoint& checkpoint,
                                                      const checkpoint::RunSaveHints& hints, bool wait_for_disk,
                                                      const checkpoint::ThreadClaim* claim) {
    // Encoded before the write begins, so only a re-encoding, if one is needed, runs inside the
    // write.
    checkpoint::EncodedCheckpoint encoded = checkpoint::encode_checkpoint(checkpoint, hints);
    fenced(claim, hints.ends_claim, [&] {
        // A value stored before may have gone since (the thread was deleted):
        // then every value is stored again, so the checkpoint is whole.
        if (!values_present(checkpoint.thread_id, encoded)) {
            // The re-encoding keeps only hints.appended and leaves the first hint empty.
            encoded = checkpoint::encode_checkpoint(checkpoint, {{}, hints.appended});
        }
        // Lists, then values, then the checkpoint row, all in one transaction, so a reader never
        // sees the row without what it points to.
        if (checkpoint::has_lists(encoded)) store_lists(checkpoint, encoded);
        for (const checkpoint::ChannelBlob& blob : encoded.blobs) {
            // Only blobs whose whole value is written by this save get a row. ON CONFLICT DO
            // NOTHING keeps a version that is already there, so saving the same version twice
            // writes it once.
            if (!blob.writes_whole()) continue;
            db_->prepare(
                   "INSERT INTO tovaline_checkpoint_blobs (thread_id, checkpoint_ns, channel, version, type, blob) "
                   "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING")
                .bind(1, checkpoint.thread_id)
                .bind(2, kRootNamespace)
                .bind(3, blob.channel)
                .bind(4, blob.version)
                .bind(5, checkpoint::kJsonType)
                .bind_unowned(6, blob.blob)
                .run();
        }
        // A new row's seq (its row id) is one past the largest: the order of first saves.
        // A save of an existing id updates the row in place and keeps its seq.
        Statement& insert = db_->prepare(
            "INSERT INTO tovaline_checkpoints "
            "(thread_id, checkpoint_ns, checkpoint_id, parent_checkpoint_id, checkpoint, metadata) "
            "VALUES (?, ?, ?, ?, ?, ?) "
            "ON CONFLICT (checkpoint_id, thread_id, checkpoint_ns) DO UPDATE SET "
            "parent_checkpoint_id = excluded.parent_checkpoint_id, checkpoint = excluded.checkpoint, "
            "metadata = excluded.metadata");
        insert.bind(1, checkpoint.thread_id).bind(2, kRootNamespace).bind(3, checkpoint.id);
        // An empty parent_id is stored as NULL, which read_checkpoints turns back into an empty
        // string.
        if (checkpoint.parent_id.empty()) {
            insert.bind_null(4);
        } else {
            insert.bind(4, checkpoint.parent_id);
        }
        insert.bind(5, encoded.document).bind(6, encoded.metadata).run();
    }, wait_for_disk);
    // The versions come from `encoded` as it was written, which is the re-encoded one when a value
    // had gone.
    return checkpoint::content_versions(encoded);
}

std::optional<checkpoint::Checkpoint> SQLiteCheckpointStore::load_latest(const std::string& thread_id) {
    // Latest means highest seq, that is, the latest first save. After saves of A, then B, then A
    // again, A keeps its seq, so B is returned.
    std::vector<checkpoint::Checkpoint> found = read_latest(thread_id, 1, false);
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

std::optional<checkpoint::Checkpoint> SQLiteCheckpointStore::load_latest_lent(const std::string& thread_id) {
    // As load_latest, but its lists are shared with the cache, as in a run's load.
    std::vector<checkpoint::Checkpoint> found = read_latest(thread_id, 1, true);
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

std::optional<checkpoint::Checkpoint> SQLiteCheckpointStore::load_by_id(const std::string& checkpoint_id) {
    std::lock_guard lock(db_->mutex());
    Transaction transaction(*db_, Transaction::Kind::Read);
    // Only the id is matched, across every thread and namespace. If the same id exists in several
    // threads, the row with the highest seq is the one returned.
    Statement& query = db_->prepare(std::string(kSelectCheckpoint) +
                                    "WHERE checkpoint_id = ? ORDER BY seq DESC LIMIT 1");
    query.bind(1, checkpoint_id);
    std::vector<checkpoint::Checkpoint> found = read_checkpoints(*db_, *lists_, query);
    transaction.commit();
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

std::vector<checkpoint::Checkpoint> SQLiteCheckpointStore::list(const std::string& thread_id, int limit) {
    // check_limit vets limit before it is bound to LIMIT.
    checkpoint::check_limit(limit, "list");
    return read_latest(thread_id, limit, false);
}

std::vector<checkpoint::Checkpoint> SQLiteCheckpointStore::read_latest(const std::string& thread_id, int limit,
                                                                       bool lend_lists) {
    // The mutex and the read transaction cover the checkpoint select and every value and segment
    // lookup made while decoding, so one call sees a single committed state.
    std::lock_guard lock(db_->mutex());
    Transaction transaction(*db_, Transaction::Kind::Read);
    std::vector<checkpoint::Checkpoint> found = select_latest(thread_id, limit, lend_lists);
    transaction.commit();
    return found;
}

std::vector<checkpoint::Checkpoint> SQLiteCheckpointStore::select_latest(const std::string& thread_id, int limit,
                                                                         bool lend_lists) {
    Statement& query = db_->prepare(std::string(kSelectCheckpoint) +
                                    "WHERE thread_id = ? AND checkpoint_ns = ? ORDER BY seq DESC LIMIT ?");
    query.bind(1, thread_id).bind(2, kRootNamespace).bind(3, std::int64_t{limit});
    return read_checkpoints(*db_, *lists_, query, lend_lists);
}

void SQLiteCheckpointStore::delete_thread(const std::string& thread_id) {
    // The cache forgets the thread before its rows are deleted. Only thread_id is matched, so rows
    // of every namespace go, while claim rows are left alone; a later save that finds its earlier
    // values gone stores them all again.
    lists_->forget(thread_id);
    writes_->write([&] {
            db_->prepare("DELETE FROM tovaline_checkpoint_writes WHERE thread_id = ?").bind(1, thread_id).run();
            db_->prepare("DELETE FROM tovaline_checkpoint_blobs WHERE thread_id = ?").bind(1, thread_id).run();
            db_->prepare("DELETE FROM tovaline_checkpoint_segments WHERE thread_id = ?").bind(1, thread_id).run();
            db_->prepare("DELETE FROM tovaline_checkpoints WHERE thread_id = ?").bind(1, thread_id).run();
    });
}

void SQLiteCheckpointStore::put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                       const checkpoint::PendingWrite& write) {
    store_write(thread_id, parent_checkpoint_id, write, true);
}

void SQLiteCheckpointStore::put_writes_in_run(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                              const checkpoint::PendingWrite& write, const checkpoint::ThreadClaim* claim) {
    store_write(thread_id, parent_checkpoint_id, write, false, claim);
}

void SQLiteCheckpointStore::sync() { writes_->sync(); }

void SQLiteCheckpointStore::store_write(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                        const checkpoint::PendingWrite& write, bool wait_for_disk,
                                        const checkpoint::ThreadClaim* claim) {
    // Encoded before the write, so encoding holds no write.
    const std::string document = checkpoint::encode_write(write);
    // idx keeps the order of arrival per checkpoint.
    fenced(claim, false, [&] {
        // idx is worked out in the same statement: one past the largest idx this checkpoint has
        // across all its tasks, or 0 for its first write, so after idx 0 and 1 comes 2. ?1 to ?3
        // are reused in the subquery.
        db_->prepare(
               "INSERT INTO tovaline_checkpoint_writes "
               "(thread_id, checkpoint_ns, checkpoint_id, task_id, idx, task_path, type, blob) "
               "VALUES (?1, ?2, ?3, ?4, (SELECT coalesce(max(idx), -1) + 1 FROM tovaline_checkpoint_writes "
               "WHERE thread_id = ?1 AND checkpoint_ns = ?2 AND checkpoint_id = ?3), ?5, ?6, ?7)")
            .bind(1, thread_id)
            .bind(2, kRootNamespace)
            .bind(3, parent_checkpoint_id)
            .bind(4, write.task_id)
            .bind(5, write.task_path)
            .bind(6, checkpoint::kJsonType)
            .bind(7, document)
            .run();
    }, wait_for_disk);
}

std::vector<checkpoint::PendingWrite> SQLiteCheckpointStore::get_writes(const std::string& thread_id,
                                                            const std::string& parent_checkpoint_id) {
    // Holds the mutex but opens no explicit transaction. Rows come in idx order, with task_id
    // breaking ties.
    std::lock_guard lock(db_->mutex());
    Statement& query = db_->prepare(
        "SELECT task_id, task_path, blob FROM tovaline_checkpoint_writes "
        "WHERE thread_id = ? AND checkpoint_ns = ? AND checkpoint_id = ? ORDER BY idx, task_id");
    query.bind(1, thread_id).bind(2, kRootNamespace).bind(3, parent_checkpoint_id);
    std::vector<checkpoint::PendingWrite> writes;
    while (query.step()) writes.push_back(checkpoint::decode_write(query.text(0), query.text(1), query.text(2)));
    return writes;
}

void SQLiteCheckpointStore::clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) {
    // Deleted through the shared writer with no claim fence.
    writes_->write([&] {
        db_->prepare(
               "DELETE FROM tovaline_checkpoint_writes WHERE thread_id = ? AND checkpoint_ns = ? AND checkpoint_id = ?")
            .bind(1, thread_id)
            .bind(2, kRootNamespace)
            .bind(3, parent_checkpoint_id)
            .run();
    });
}

std::uint64_t SQLiteCheckpointStore::blob_count() {
    std::lock_guard lock(db_->mutex());
    Statement& query = db_->prepare(
        "SELECT (SELECT count(*) FROM tovaline_checkpoint_blobs) + "
        "(SELECT count(*) FROM tovaline_checkpoint_segments WHERE part = 0)");
    query.step();
    const auto count = static_cast<std::uint64_t>(query.integer(0));
    query.finish();
    return count;
}

}  // namespace tovaline::sqlite
