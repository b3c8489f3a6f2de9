/*
 * Records, in SQLite, at most one dispatch receipt and one outcome per dispatch id, in two tables
 * whose rows are parsed back and checked against their key columns on every read. Each public call
 * takes the database mutex and reads the receipt and outcome together through stored_dispatch
 * inside one transaction. That read refuses an outcome left without its receipt, or one that
 * settles another receipt. Writes then ask detail::judge_persist or detail::judge_settle whether
 * the stored ids allow the insert, and return the answer unchanged when they refuse. state reduces
 * the pair to a ProviderDispatchState, and outcome hands back an outcome only for the receipt it
 * settles.
 */
#include "tovaline/context/sqlite_dispatch_receipt_store.hpp"

#include <mutex>

#include "context_schema.hpp"
#include "dispatch_rules.hpp"
#include "tovaline/core/concat.hpp"
#include "tovaline/core/message_text.hpp"
#include "tovaline/sqlite/database.hpp"

namespace tovaline::context {
namespace {

using sqlite::Database;
using sqlite::Statement;
using sqlite::Transaction;

// The store's name, put at the front of its error messages and handed to the detail helpers as its
// label.
constexpr std::string_view kStoreName = "SQLiteProviderDispatchReceiptStore";

// The row `select` (a constant query of id and text) finds for a dispatch: its
// record, parsed and checked against the row's key columns.
template <class Record>
std::optional<Record> read_row(Database& db, const char* select, std::string_view dispatch_id, const char* row_kind) {
    // The query must bind the dispatch id as its only parameter and select the record's own id
    // first and its text second.
    Statement& query = db.prepare(select);
    query.bind(1, dispatch_id);
    if (!query.step()) return std::nullopt;
    const std::string id = query.text(0);
    const std::string text = query.text(1);
    query.finish();
    // A row is accepted only when its parsed id and dispatch id match the id column and the
    // dispatch asked for.
    return detail::read_stored<Record>(
        kStoreName, core::concat(row_kind, " of dispatch ", core::quote(dispatch_id)), text,
        [](const std::string& stored) { return Record::parse(stored); },
        [&](const Record& record) { return record.id() == id && record.dispatch_id() == dispatch_id; });
}

std::optional<ProviderDispatchReceipt> stored_receipt(Database& db, std::string_view dispatch_id) {
    return read_row<ProviderDispatchReceipt>(
        db, "SELECT receipt_id, receipt FROM tovaline_dispatch_receipts WHERE dispatch_id = ?", dispatch_id,
        "receipt");
}

std::optional<ProviderDispatchOutcomeReceipt> stored_outcome(Database& db, std::string_view dispatch_id) {
    return read_row<ProviderDispatchOutcomeReceipt>(
        db, "SELECT outcome_id, outcome FROM tovaline_dispatch_outcomes WHERE dispatch_id = ?", dispatch_id,
        "outcome");
}

// What the store holds for a dispatch: its receipt and outcome, read in one
// transaction. An outcome without its receipt, or of another receipt, was left
// by rows changed behind the store's back: the dispatch may have been sent, so
// it is refused (never read as "not yet sent").
struct StoredDispatch {
    std::optional<ProviderDispatchReceipt> receipt;
    std::optional<ProviderDispatchOutcomeReceipt> outcome;
};

StoredDispatch stored_dispatch(Database& db, std::string_view dispatch_id) {
    StoredDispatch stored{stored_receipt(db, dispatch_id), stored_outcome(db, dispatch_id)};
    // The outcome is tied to the receipt through dispatch_receipt_id. A receipt with no outcome,
    // or no rows at all, passes as it is.
    if (stored.outcome && (!stored.receipt || stored.outcome->dispatch_receipt_id() != stored.receipt->id())) {
        throw std::runtime_error(std::string(kStoreName) + ": the stored outcome of dispatch " + core::quote(dispatch_id) +
                                 " was changed outside the store (" +
                                 (stored.receipt ? "it settles another receipt" : "its receipt is gone") +
                                 "); refusing it");
    }
    return stored;
}

// Gives the id of a record that may be absent, in the form the judge_ functions take.
template <class Record>
std::optional<std::string> id_of(const std::optional<Record>& record) {
    if (!record) return std::nullopt;
    return record->id();
}

}  // namespace

SQLiteProviderDispatchReceiptStore::SQLiteProviderDispatchReceiptStore(std::string database_path)
    : db_(detail::open_context_database(database_path, kStoreName)) {}

SQLiteProviderDispatchReceiptStore::~SQLiteProviderDispatchReceiptStore() = default;

bool SQLiteProviderDispatchReceiptStore::survives_process() const { return db_->in_file(); }

ProviderDispatchReceiptPutResult SQLiteProviderDispatchReceiptStore::persist(const ProviderDispatchReceipt& receipt) {
    // Serializing happens before the mutex is taken, which keeps the locked span down to the
    // database work.
    const std::string text = receipt.serialize_canonical();
    std::lock_guard lock(db_->mutex());
    Transaction transaction(*db_, Transaction::Kind::Write);
    // stored_dispatch throws on a tampered outcome before judge_persist sees anything. Only the
    // stored receipt's id is passed on, not the outcome's.
    if (auto answer = detail::judge_persist(receipt, id_of(stored_dispatch(*db_, receipt.dispatch_id()).receipt))) {
        return *answer;
    }
    db_->prepare("INSERT INTO tovaline_dispatch_receipts (dispatch_id, receipt_id, receipt) VALUES (?, ?, ?)")
        .bind(1, receipt.dispatch_id())
        .bind(2, receipt.id())
        .bind(3, text)
        .run();
    transaction.commit();
    return ProviderDispatchReceiptPutResult::Stored;
}

ProviderDispatchState SQLiteProviderDispatchReceiptStore::state(std::string_view dispatch_id) {
    std::lock_guard lock(db_->mutex());
    Transaction transaction(*db_, Transaction::Kind::Read);
    const StoredDispatch stored = stored_dispatch(*db_, dispatch_id);
    transaction.commit();
    // Only whether a receipt exists, and the outcome's state if there is one, go into
    // detail::state_of.
    return detail::state_of(stored.receipt.has_value(),
                            stored.outcome ? std::optional(stored.outcome->state()) : std::nullopt);
}

ProviderDispatchOutcomePutResult SQLiteProviderDispatchReceiptStore::settle(
    std::string_view dispatch_id, const ProviderDispatchOutcomeReceipt& outcome) {
    // check_settling sees only the dispatch id and the outcome, so it runs before the lock is
    // taken.
    detail::check_settling(dispatch_id, outcome);
    const std::string text = outcome.serialize_canonical();
    std::lock_guard lock(db_->mutex());
    Transaction transaction(*db_, Transaction::Kind::Write);
    const StoredDispatch stored = stored_dispatch(*db_, dispatch_id);
    // Both the stored receipt's id and any earlier outcome's id go to judge_settle. A refusal
    // returns without the insert.
    if (auto answer = detail::judge_settle(outcome, id_of(stored.receipt), id_of(stored.outcome))) {
        return *answer;
    }
    db_->prepare("INSERT INTO tovaline_dispatch_outcomes (dispatch_id, outcome_id, outcome) VALUES (?, ?, ?)")
        .bind(1, dispatch_id)
        .bind(2, outcome.id())
        .bind(3, text)
        .run();
    transaction.commit();
    return ProviderDispatchOutcomePutResult::Stored;
}

std::optional<ProviderDispatchOutcomeReceipt> SQLiteProviderDispatchReceiptStore::outcome(
    std::string_view dispatch_id, std::string_view dispatch_receipt_id) {
    std::lock_guard lock(db_->mutex());
    Transaction transaction(*db_, Transaction::Kind::Read);
    StoredDispatch stored = stored_dispatch(*db_, dispatch_id);
    transaction.commit();
    // stored_dispatch has already thrown if the outcome does not settle the stored receipt. A
    // mismatch here therefore means the caller named another receipt, and that reads as no
    // outcome.
    if (!stored.outcome || stored.outcome->dispatch_receipt_id() != dispatch_receipt_id) return std::nullopt;
    return std::move(stored.outcome);
}

}  // namespace tovaline::context
