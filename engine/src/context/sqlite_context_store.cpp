/*
 * Keeps each owner's history feeds and context artifacts in two SQLite tables, with every public
 * call under the database's mutex and every multi-statement step inside a transaction. Each stored
 * row is parsed back and checked against its own key columns through detail::read_stored before it
 * is used. Reads of a stretch of history also check that each record names the one before it as
 * its predecessor. An append reads the feed's head, and the row already at the record's sequence,
 * inside one write transaction, and lets detail::judge_append choose between a refusal and the
 * insert. Artifacts are written once per owner and id; a second put only reports whether its
 * canonical text matches.
 */
#include "tovaline/context/sqlite_context_store.hpp"

#include <mutex>

#include "context_schema.hpp"
#include "history_feeds.hpp"
#include "tovaline/core/message_text.hpp"
#include "tovaline/sqlite/database.hpp"

namespace tovaline::context {
namespace {

using sqlite::Database;
using sqlite::Statement;
using sqlite::Transaction;

// The store's name, put at the front of the errors it throws and handed to the detail helpers as
// its label.
constexpr std::string_view kWhat = "SQLiteContextStore";

// A history row selected as (sequence, record_id, record), copied out so the
// statement can be reset before the row is judged.
struct HistoryRow {
    std::uint64_t sequence;
    std::string record_id;
    std::string text;

    // Column order follows the SELECT lists below: 0 is the sequence, 1 the record id, 2 the
    // record text. The sequence is held as a signed SQLite integer and cast back to unsigned.
    explicit HistoryRow(const Statement& row)
        : sequence(static_cast<std::uint64_t>(row.integer(0))), record_id(row.text(1)), text(row.text(2)) {}

    // The copied text is parsed and accepted only when the parsed record's sequence, id and feed
    // id all agree with this row's columns and the feed asked for. A row whose record text was
    // swapped with another row's therefore fails here.
    RuntimeHistoryRecord record(const ContextStoreFeed& feed) const {
        return detail::read_stored<RuntimeHistoryRecord>(
            kWhat, "history record " + std::to_string(sequence) + " of feed " + core::quote(feed.feed_id), text,
            [](const std::string& stored) { return RuntimeHistoryRecord::parse(stored); },
            [&](const RuntimeHistoryRecord& parsed) {
                return parsed.sequence() == sequence && parsed.id() == record_id && parsed.feed_id() == feed.feed_id;
            });
    }
};

// The feed's newest record is the one with the highest sequence; an empty feed yields a
// value-initialized head. The head's sequence and id come from the parsed record, which has
// already been matched to the row's columns.
ContextStoreHead read_head(Database& db, const ContextStoreFeed& feed) {
    Statement& query = db.prepare(
        "SELECT sequence, record_id, record FROM tovaline_context_history "
        "WHERE owner_id = ? AND feed_id = ? ORDER BY sequence DESC LIMIT 1");
    query.bind(1, feed.owner_id).bind(2, feed.feed_id);
    if (!query.step()) return {};
    const HistoryRow row(query);
    // The row is already copied into HistoryRow, so the statement can be finished before the
    // record is judged.
    query.finish();
    const RuntimeHistoryRecord head = row.record(feed);
    return {head.sequence(), head.id()};
}

// A stored record that does not follow on from the one before it (its
// predecessor_id is not that record's id, or the first has one) was put there
// behind the store's back, even when each row agrees with its own columns.
void check_link(const ContextStoreFeed& feed, const RuntimeHistoryRecord& record,
                const RuntimeHistoryRecord* previous) {
    // The first record of a feed must carry no predecessor_id. Every later one must carry the id
    // of the record read just before it.
    const std::optional<std::string> expected = previous != nullptr ? std::optional(previous->id()) : std::nullopt;
    if (record.predecessor_id() == expected) return;
    throw std::runtime_error(std::string(kWhat) + ": the stored history record " + std::to_string(record.sequence()) +
                             " of feed " + core::quote(feed.feed_id) +
                             " was changed outside the store (it does not follow on from the record before it); "
                             "refusing it");
}

std::vector<RuntimeHistoryRecord> read_stretch(Database& db, const ContextStoreFeed& feed, std::uint64_t from_sequence,
                                               std::uint64_t through_sequence) {
    // One read transaction covers both the head check and the SELECT, so the head that
    // check_stretch judges against and the rows read come from the same state of the database.
    Transaction transaction(db, Transaction::Kind::Read);
    detail::check_stretch(feed, from_sequence, through_sequence, read_head(db, feed).sequence);
    std::vector<RuntimeHistoryRecord> records;
    // A from_sequence of 0 reads no rows and returns an empty stretch.
    if (from_sequence == 0) return records;
    // From the record before the stretch, so the link of its first record is checked too.
    const std::uint64_t first_read = from_sequence > 1 ? from_sequence - 1 : from_sequence;
    Statement& query = db.prepare(
        "SELECT sequence, record_id, record FROM tovaline_context_history "
        "WHERE owner_id = ? AND feed_id = ? AND sequence BETWEEN ? AND ? ORDER BY sequence");
    query.bind(1, feed.owner_id)
        .bind(2, feed.feed_id)
        .bind(3, static_cast<std::int64_t>(first_read))
        .bind(4, static_cast<std::int64_t>(through_sequence));
    std::vector<HistoryRow> rows;
    while (query.step()) rows.emplace_back(query);
    // The rows are already copied, so the transaction ends before any record is parsed or judged.
    // The caller's lock on the mutex is still held at this point.
    transaction.commit();
    for (const HistoryRow& row : rows) {
        RuntimeHistoryRecord record = row.record(feed);
        // Rows arrive in sequence order, so a missing sequence shows as a jump. Reading 4 to 8 and
        // finding 4, 5 and 7 stops at 7, where 6 was expected.
        if (record.sequence() != first_read + records.size()) break;
        // The record before the stretch is read for its id only: its own link lies outside.
        if (!records.empty() || record.sequence() == 1) check_link(feed, record, records.empty() ? nullptr : &records.back());
        records.push_back(std::move(record));
    }
    // A gap or a short read leaves fewer records than the span needs. In the example above, 2
    // records against the 5 expected reports that the feed lacks record 6.
    if (records.size() != through_sequence - first_read + 1) {
        throw std::runtime_error(std::string(kWhat) + ": feed " + core::quote(feed.feed_id) + " lacks record " +
                                 std::to_string(first_read + records.size()));
    }
    // This drops the record that was read only for its id, leaving exactly from_sequence through
    // through_sequence.
    if (first_read != from_sequence) records.erase(records.begin());
    return records;
}

}  // namespace

// The database at the path is opened through detail::open_context_database, which also receives
// the store's name.
SQLiteContextStore::SQLiteContextStore(std::string database_path)
    : db_(detail::open_context_database(database_path, kWhat)) {}

SQLiteContextStore::~SQLiteContextStore() = default;

// This is true only when the database lives in a file rather than in memory. A strict runtime
// profile refuses any store for which it is false.
bool SQLiteContextStore::survives_process() const { return db_->in_file(); }

ContextStoreAppendResult SQLiteContextStore::append_history(const ContextStoreFeed& feed,
                                                            const RuntimeHistoryRecord& record,
                                                            const std::optional<std::string>& expected_head) {
    // check_appendable looks only at the feed and the record, so it runs before the lock is taken.
    detail::check_appendable(feed, record);
    const std::string text = record.serialize_canonical();
    std::lock_guard lock(db_->mutex());
    // A write transaction from the start: the head read below stays the head
    // until the insert commits, whichever process writes next.
    Transaction transaction(*db_, Transaction::Kind::Write);
    const ContextStoreHead head = read_head(*db_, feed);
    std::optional<std::string> id_at_sequence;
    // Only a sequence at or below the head can already hold a row. The id found there, or nullopt,
    // goes to detail::judge_append together with the head and expected_head.
    if (record.sequence() <= head.sequence) {
        Statement& query = db_->prepare(
            "SELECT sequence, record_id, record FROM tovaline_context_history "
            "WHERE owner_id = ? AND feed_id = ? AND sequence = ?");
        query.bind(1, feed.owner_id).bind(2, feed.feed_id).bind(3, static_cast<std::int64_t>(record.sequence()));
        if (query.step()) {
            const HistoryRow row(query);
            query.finish();
            id_at_sequence = row.record(feed).id();
        }
    }
    // A refusal returns before the insert and without committing the write transaction.
    if (auto refused = detail::judge_append(record, expected_head, head, id_at_sequence)) return *refused;
    db_->prepare(
           "INSERT INTO tovaline_context_history (owner_id, feed_id, sequence, record_id, record) "
           "VALUES (?, ?, ?, ?, ?)")
        .bind(1, feed.owner_id)
        .bind(2, feed.feed_id)
        .bind(3, static_cast<std::int64_t>(record.sequence()))
        .bind(4, record.id())
        .bind(5, text)
        .run();
    transaction.commit();
    return ContextStoreAppendResult::Appended;
}

ContextStoreHead SQLiteContextStore::history_head(const ContextStoreFeed& feed) {
    // This is a single SELECT, so it runs under the mutex without an explicit transaction.
    std::lock_guard lock(db_->mutex());
    return read_head(*db_, feed);
}

ContextHistoryRange SQLiteContextStore::snapshot_history(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                                                         std::uint64_t through_sequence) {
    std::vector<RuntimeHistoryRecord> records;
    {
        std::lock_guard lock(db_->mutex());
        // The lock covers only the database read. Turning the records into text and building the
        // range happen after it is released.
        records = read_stretch(*db_, feed, from_sequence, through_sequence);
    }
    return detail::make_range(feed, from_sequence, through_sequence, detail::hydrated_text(records));
}

std::string SQLiteContextStore::hydrate_history(const ContextHistoryRange& range) {
    std::vector<RuntimeHistoryRecord> records;
    {
        std::lock_guard lock(db_->mutex());
        // The feed is rebuilt from the range's owner and feed ids, and the stretch is read again
        // from the store rather than taken from the range.
        records = read_stretch(*db_, {range.owner_id, range.feed_id}, range.from_sequence, range.through_sequence);
    }
    std::string text = detail::hydrated_text(records);
    // detail::check_range judges the freshly read text against the range before the text is
    // returned.
    detail::check_range(range, text);
    return text;
}

ContextArtifactPutResult SQLiteContextStore::put_artifact(std::string_view owner_id, const ContextArtifact& artifact) {
    const std::string text = artifact.serialize_canonical();
    std::lock_guard lock(db_->mutex());
    Transaction transaction(*db_, Transaction::Kind::Write);
    Statement& query =
        db_->prepare("SELECT artifact FROM tovaline_context_artifacts WHERE owner_id = ? AND artifact_id = ?");
    query.bind(1, owner_id).bind(2, artifact.id());
    // An artifact id is written once per owner. An identical canonical text reports AlreadyPresent
    // and any other text reports Conflict; neither overwrites the stored row, and neither commits.
    if (query.step()) {
        const bool same = query.text(0) == text;
        query.finish();
        return same ? ContextArtifactPutResult::AlreadyPresent : ContextArtifactPutResult::Conflict;
    }
    db_->prepare("INSERT INTO tovaline_context_artifacts (owner_id, artifact_id, artifact) VALUES (?, ?, ?)")
        .bind(1, owner_id)
        .bind(2, artifact.id())
        .bind(3, text)
        .run();
    transaction.commit();
    return ContextArtifactPutResult::Stored;
}

std::optional<ContextArtifact> SQLiteContextStore::get_artifact(std::string_view owner_id,
                                                                std::string_view artifact_id) {
    std::lock_guard lock(db_->mutex());
    Statement& query =
        db_->prepare("SELECT artifact FROM tovaline_context_artifacts WHERE owner_id = ? AND artifact_id = ?");
    query.bind(1, owner_id).bind(2, artifact_id);
    if (!query.step()) return std::nullopt;
    const std::string text = query.text(0);
    query.finish();
    // The stored artifact is accepted only if its parsed id is the one asked for.
    return detail::read_stored<ContextArtifact>(
        kWhat, "artifact " + core::quote(artifact_id), text,
        [](const std::string& stored) { return ContextArtifact::parse(stored); },
        [&](const ContextArtifact& artifact) { return artifact.id() == artifact_id; });
}

}  // namespace tovaline::context
