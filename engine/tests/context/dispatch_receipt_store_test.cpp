// The dispatch journal as a C++ caller uses it: persist admits a dispatch id
// once, state tells how it stands, settle records its outcome once. Both
// stores answer the same; the SQLite store also across connections, and it
// refuses rows changed behind its back rather than read them as "not sent".
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

#include "sqlite_file.hpp"
#include "temp_dir.hpp"
#include "tovaline/context/in_memory_dispatch_receipt_store.hpp"
#include "tovaline/context/sqlite_dispatch_receipt_store.hpp"

using namespace tovaline;
using namespace tovaline::context;

namespace {

// Every field except the dispatch id and the model is fixed, so `receipt("d1", "other model")` is
// a different receipt under the same dispatch id; the Conflict cases depend on that.
ProviderDispatchReceipt receipt(std::string dispatch_id, std::string model = "m") {
    ProviderDispatchReceiptData data;
    data.dispatch_id = std::move(dispatch_id);
    data.provider_binding_identity = "binding";
    data.assembly_receipt_id = "assembly";
    data.normalized_request_digest = "digest";
    data.model = std::move(model);
    return ProviderDispatchReceipt::create(std::move(data));
}

// The outcome names its receipt by both dispatch id and receipt id, both taken from `of`. An
// outcome built from another receipt therefore carries another `dispatch_receipt_id`, even when
// the dispatch id matches.
ProviderDispatchOutcomeReceipt outcome_of(const ProviderDispatchReceipt& of, ProviderDispatchState state,
                                          std::string error = {}) {
    ProviderDispatchOutcomeReceiptData data;
    data.dispatch_id = of.dispatch_id();
    data.dispatch_receipt_id = of.id();
    data.state = state;
    data.error = std::move(error);
    return ProviderDispatchOutcomeReceipt::create(std::move(data));
}

// The in-memory store settles outside the outcome-store interface; one face for both.
struct Journal {
    // `receipts` is the interface both stores share. `settle` and `outcome` are wrapped in
    // `std::function` so each test can call either store the same way.
    std::shared_ptr<ProviderDispatchReceiptStore> receipts;
    std::function<ProviderDispatchOutcomePutResult(std::string_view, const ProviderDispatchOutcomeReceipt&)> settle;
    std::function<std::optional<ProviderDispatchOutcomeReceipt>(std::string_view, std::string_view)> outcome;
};

// Each lambda captures the `shared_ptr` by value, so the store stays alive as long as any of the
// three members of the returned `Journal`.
template <class Store>
Journal journal_of(std::shared_ptr<Store> store) {
    return {store, [store](std::string_view id, const auto& outcome) { return store->settle(id, outcome); },
            [store](std::string_view id, std::string_view receipt_id) { return store->outcome(id, receipt_id); }};
}

// `name` serves both as the gtest parameter suffix and as the printed label. `open` receives a
// file path inside the fixture's temporary directory.
struct StoreKind {
    const char* name;
    std::function<Journal(const std::string& path)> open;
};

// gtest finds this by argument-dependent lookup and prints the kind's name in failure messages
// instead of a raw byte dump.
void PrintTo(const StoreKind& kind, std::ostream* out) { *out << kind.name; }

class DispatchJournal : public ::testing::TestWithParam<StoreKind> {
protected:
    // Each test opens a fresh store, and for SQLite a new file. `journal_` is declared after
    // `dir_`, so it is destroyed first and the store closes before the directory is removed.
    void SetUp() override { journal_ = GetParam().open((dir_.path() / "receipts.db").string()); }

    tovaline::testing::TempDir dir_;
    Journal journal_;
};

TEST_P(DispatchJournal, ADispatchIsAdmittedOnceThenSettledOnce) {
    ProviderDispatchReceiptStore& store = *journal_.receipts;
    const ProviderDispatchReceipt sent = receipt("d1");
    // A dispatch id that was never persisted reads as Missing, not as an error.
    EXPECT_EQ(store.state("d1"), ProviderDispatchState::Missing);
    EXPECT_EQ(store.persist(sent), ProviderDispatchReceiptPutResult::Stored);
    EXPECT_EQ(store.state("d1"), ProviderDispatchState::AdmittedPending);
    // The guard against sending twice: nothing but the first persist is Stored.
    EXPECT_EQ(store.persist(sent), ProviderDispatchReceiptPutResult::AlreadyPresent);
    // The same dispatch id with a different model is a Conflict. Only the exact same receipt
    // counts as AlreadyPresent.
    EXPECT_EQ(store.persist(receipt("d1", "other model")), ProviderDispatchReceiptPutResult::Conflict);
    // Neither the repeated persist nor the conflicting one changed the state.
    EXPECT_EQ(store.state("d1"), ProviderDispatchState::AdmittedPending);

    const ProviderDispatchOutcomeReceipt failed = outcome_of(sent, ProviderDispatchState::Failed, "boom");
    // No outcome exists until settle is called.
    EXPECT_FALSE(journal_.outcome("d1", sent.id()).has_value());
    EXPECT_EQ(journal_.settle("d1", failed), ProviderDispatchOutcomePutResult::Stored);
    EXPECT_EQ(store.state("d1"), ProviderDispatchState::Failed);
    EXPECT_EQ(journal_.outcome("d1", sent.id())->error(), "boom");
    // Outcome lookup is keyed by dispatch id and receipt id together, so a wrong receipt id finds
    // nothing.
    EXPECT_FALSE(journal_.outcome("d1", "another receipt").has_value());
    // Settling twice with an identical outcome is idempotent. A different state is a Conflict and
    // leaves Failed in place.
    EXPECT_EQ(journal_.settle("d1", failed), ProviderDispatchOutcomePutResult::AlreadyPresent);
    EXPECT_EQ(journal_.settle("d1", outcome_of(sent, ProviderDispatchState::Succeeded)),
              ProviderDispatchOutcomePutResult::Conflict);
    EXPECT_EQ(store.state("d1"), ProviderDispatchState::Failed);
    EXPECT_EQ(store.state("d2"), ProviderDispatchState::Missing);
}

// Settling an id that was never persisted answers MissingDispatch rather than throwing. An outcome
// whose receipt id differs from the stored receipt answers Conflict.
TEST_P(DispatchJournal, SettleAnswersForWhatItCannotStore) {
    const ProviderDispatchReceipt sent = receipt("d1");
    const ProviderDispatchReceipt never_sent = receipt("d2");
    EXPECT_EQ(journal_.settle("d2", outcome_of(never_sent, ProviderDispatchState::Succeeded)),
              ProviderDispatchOutcomePutResult::MissingDispatch);
    journal_.receipts->persist(sent);
    // An outcome of another receipt under the same dispatch id.
    EXPECT_EQ(journal_.settle("d1", outcome_of(receipt("d1", "other model"), ProviderDispatchState::Succeeded)),
              ProviderDispatchOutcomePutResult::Conflict);
    // The refused outcome leaves the dispatch pending.
    EXPECT_EQ(journal_.receipts->state("d1"), ProviderDispatchState::AdmittedPending);
}

// Two kinds of call are caller errors and throw `invalid_argument` instead of returning a put
// result. One passes a dispatch id that differs from the outcome's own. The other carries a state
// that is not an outcome.
TEST_P(DispatchJournal, SettleRefusesAnOutcomeThatSettlesNothing) {
    const ProviderDispatchReceipt sent = receipt("d1");
    journal_.receipts->persist(sent);
    EXPECT_THROW(journal_.settle("d2", outcome_of(sent, ProviderDispatchState::Succeeded)), std::invalid_argument);
    // Of the states tried here, these three are refused as outcomes, while ReconciliationRequired
    // below is accepted as one.
    for (const ProviderDispatchState state : {ProviderDispatchState::Unavailable, ProviderDispatchState::Missing,
                                              ProviderDispatchState::AdmittedPending}) {
        // The state's integer value identifies which iteration failed.
        SCOPED_TRACE(static_cast<int>(state));
        EXPECT_THROW(journal_.settle("d1", outcome_of(sent, state)), std::invalid_argument);
    }
    // None of the refused calls recorded anything.
    EXPECT_EQ(journal_.receipts->state("d1"), ProviderDispatchState::AdmittedPending);
    EXPECT_EQ(journal_.settle("d1", outcome_of(sent, ProviderDispatchState::ReconciliationRequired)),
              ProviderDispatchOutcomePutResult::Stored);
    EXPECT_EQ(journal_.receipts->state("d1"), ProviderDispatchState::ReconciliationRequired);
}

// The name generator turns each kind's name into the test suffix, for example
// `Stores/DispatchJournal.ADispatchIsAdmittedOnceThenSettledOnce/in_memory`.
INSTANTIATE_TEST_SUITE_P(
    Stores, DispatchJournal,
    ::testing::Values(StoreKind{"in_memory",
                                [](const std::string&) {
                                    // The in-memory store ignores the path.
                                    return journal_of(std::make_shared<InMemoryProviderDispatchReceiptStore>());
                                }},
                      StoreKind{"sqlite_file",
                                [](const std::string& path) {
                                    // Every test gets its own file, because SetUp builds the path
                                    // from a fresh TempDir.
                                    return journal_of(std::make_shared<SQLiteProviderDispatchReceiptStore>(path));
                                }}),
    [](const ::testing::TestParamInfo<StoreKind>& info) { return std::string(info.param.name); });

using SQLiteDispatchJournalFile = tovaline::context::testing::SQLiteFileTest;

// Two connections to one file stand in for two processes. A persist through `first` is visible to
// `second`, and a settle through `second` is visible to `first`.
TEST_F(SQLiteDispatchJournalFile, AnotherConnectionSeesTheDispatchAsSent) {
    const ProviderDispatchReceipt sent = receipt("d1");
    SQLiteProviderDispatchReceiptStore first(path());
    SQLiteProviderDispatchReceiptStore second(path());
    EXPECT_TRUE(first.survives_process());
    EXPECT_EQ(first.persist(sent), ProviderDispatchReceiptPutResult::Stored);
    // A restarted process must not send it again.
    EXPECT_EQ(second.state("d1"), ProviderDispatchState::AdmittedPending);
    EXPECT_EQ(second.persist(sent), ProviderDispatchReceiptPutResult::AlreadyPresent);
    EXPECT_EQ(second.settle("d1", outcome_of(sent, ProviderDispatchState::Succeeded)),
              ProviderDispatchOutcomePutResult::Stored);
    EXPECT_EQ(first.state("d1"), ProviderDispatchState::Succeeded);
    EXPECT_EQ(first.outcome("d1", sent.id())->state(), ProviderDispatchState::Succeeded);
}

// Once receipt rows are deleted outside the store, `state` and `persist` throw rather than report
// Missing and Stored. Either of those answers would allow a second send.
TEST_F(SQLiteDispatchJournalFile, RowsChangedOutsideTheStoreAreRefusedNotReadAsMissing) {
    const ProviderDispatchReceipt sent = receipt("d1");
    {
        // This store lives in its own block, so it is closed before `tamper` opens a separate
        // connection.
        SQLiteProviderDispatchReceiptStore store(path());
        store.persist(sent);
        store.settle("d1", outcome_of(sent, ProviderDispatchState::Succeeded));
    }
    tamper("DELETE FROM tovaline_dispatch_receipts");
    SQLiteProviderDispatchReceiptStore store(path());
    EXPECT_THROW(store.state("d1"), std::runtime_error);
    EXPECT_THROW(store.persist(sent), std::runtime_error);

    const ProviderDispatchReceipt other = receipt("d2");
    store.persist(other);
    // The UPDATE rewrites the quoted model value `"m"` inside the stored receipt text, so that
    // text no longer matches the sealed receipt. Reading it must throw.
    tamper("UPDATE tovaline_dispatch_receipts SET receipt = replace(receipt, '\"m\"', '\"x\"')");
    EXPECT_THROW(store.state("d2"), std::runtime_error);
}

// A `:memory:` database still admits and reports dispatches within one connection, but
// `survives_process` is false.
TEST_F(SQLiteDispatchJournalFile, APrivateDatabaseSaysItCannotGuardAcrossProcesses) {
    SQLiteProviderDispatchReceiptStore store(":memory:");
    EXPECT_FALSE(store.survives_process());
    EXPECT_EQ(store.persist(receipt("d1")), ProviderDispatchReceiptPutResult::Stored);
    EXPECT_EQ(store.state("d1"), ProviderDispatchState::AdmittedPending);
}

}  // namespace
