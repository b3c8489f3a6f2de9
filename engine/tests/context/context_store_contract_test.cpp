// What a C++ caller of a context store relies on, held by both stores: how an
// append is judged, which stretches can be captured and hydrated, artifacts per
// owner; and, for the SQLite store, what survives the connection and what it
// refuses to read back.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

#include "context_records.hpp"
#include "sqlite_file.hpp"
#include "temp_dir.hpp"
#include "tovaline/context/in_memory_context_store.hpp"
#include "tovaline/context/sqlite_context_store.hpp"
#include "tovaline/core/canonical_record.hpp"

using namespace tovaline;
using namespace tovaline::context;
using namespace tovaline::context::testing;

namespace {

// The feed id "feed" is the one that `with` writes into every record it builds, so those records
// belong to this feed and to every other feed named "feed".
const ContextStoreFeed kFeed{"owner", "feed"};

struct StoreKind {
    const char* name;
    std::function<std::unique_ptr<ContextStore>(const std::string& path)> open;
};

// Lets gtest print a failing parameter by its name.
void PrintTo(const StoreKind& kind, std::ostream* out) { *out << kind.name; }

// Each test gets a fresh store under its own temporary folder. The in_memory kind ignores the
// path.
class ContextStoreContract : public ::testing::TestWithParam<StoreKind> {
protected:
    void SetUp() override {
        store_ = GetParam().open(path());
        // After seeding, kFeed stands at sequence 2 and its head is second_.
        seed(kFeed);
    }
    // Two records in `feed`: first_ and second_.
    void seed(const ContextStoreFeed& feed) {
        first_ = append(*store_, feed, chat("user", "hello"));
        second_ = append(*store_, feed, chat("assistant", "hi"));
    }
    // dir_ is declared before store_, so the store is destroyed before the folder that holds its
    // file.
    std::string path() const { return (dir_.path() / "context.db").string(); }

    tovaline::testing::TempDir dir_;
    std::unique_ptr<ContextStore> store_;
    // These are filled by seed(), which overwrites them with the records of whichever feed it was
    // last given.
    std::optional<RuntimeHistoryRecord> first_;
    std::optional<RuntimeHistoryRecord> second_;
};

// A record for the feed that holds `first_` and `second_`, and the head the writer expects.
struct AppendCase {
    const char* name;
    std::function<RuntimeHistoryRecord(const RuntimeHistoryRecord& first, const RuntimeHistoryRecord& second)> record;
    std::function<std::optional<std::string>(const RuntimeHistoryRecord& second)> expected_head;
    ContextStoreAppendResult result;
};

// Unlike record_after, this takes the sequence and predecessor exactly as given and sets no
// message id, so a case can break the chain on purpose.
RuntimeHistoryRecord with(std::uint64_t sequence, std::optional<std::string> predecessor, std::string text) {
    RuntimeHistoryRecordData data;
    data.feed_id = "feed";
    data.sequence = sequence;
    data.message = chat("user", std::move(text));
    data.predecessor_id = std::move(predecessor);
    return RuntimeHistoryRecord::create(std::move(data));
}

// Against a feed at sequence 2, only a record at sequence 3 that names second_ as predecessor,
// sent while second_ is expected as head, appends. A record identical to a stored one answers
// AlreadyPresent whatever head was expected. Anything else, such as with(4, ...) skipping 3 or an
// expected head that is not the current one, is a Conflict.
const AppendCase kAppendCases[] = {
    {"next_at_the_head", [](auto&, auto& second) { return with(3, second.id(), "next"); },
     [](auto& second) { return second.id(); }, ContextStoreAppendResult::Appended},
    {"same_record_again_is_a_retry", [](auto&, auto& second) { return second; },
     [](auto& second) { return second.id(); }, ContextStoreAppendResult::AlreadyPresent},
    {"first_record_again_even_with_a_stale_head", [](auto& first, auto&) { return first; },
     [](auto&) { return std::nullopt; }, ContextStoreAppendResult::AlreadyPresent},
    {"another_record_at_a_taken_sequence", [](auto& first, auto&) { return with(2, first.id(), "fork"); },
     [](auto& second) { return second.id(); }, ContextStoreAppendResult::Conflict},
    {"stale_expected_head", [](auto&, auto& second) { return with(3, second.id(), "late"); },
     [](auto&) { return std::optional<std::string>("sha256:stale"); }, ContextStoreAppendResult::Conflict},
    {"empty_expected_head_on_a_full_feed", [](auto&, auto& second) { return with(3, second.id(), "late"); },
     [](auto&) { return std::nullopt; }, ContextStoreAppendResult::Conflict},
    {"gap_in_sequence", [](auto&, auto& second) { return with(4, second.id(), "gap"); },
     [](auto& second) { return second.id(); }, ContextStoreAppendResult::Conflict},
    {"wrong_predecessor", [](auto& first, auto&) { return with(3, first.id(), "skew"); },
     [](auto& second) { return second.id(); }, ContextStoreAppendResult::Conflict},
    {"missing_predecessor", [](auto&, auto&) { return with(3, std::nullopt, "orphan"); },
     [](auto& second) { return second.id(); }, ContextStoreAppendResult::Conflict},
};

TEST_P(ContextStoreContract, AppendsAreJudgedAgainstTheHead) {
    for (const AppendCase& c : kAppendCases) {
        SCOPED_TRACE(c.name);
        // Using the case name as owner keeps an append in one case from moving the head another
        // case sees. The feed id stays "feed", so records made by `with` fit it.
        const ContextStoreFeed feed{c.name, "feed"};  // a fresh feed of two records each time
        seed(feed);
        const ContextStoreHead before = store_->history_head(feed);
        EXPECT_EQ(store_->append_history(feed, c.record(*first_, *second_), c.expected_head(*second_)), c.result);
        // An append that is refused, or answered AlreadyPresent, must leave the head exactly where
        // it was.
        if (c.result != ContextStoreAppendResult::Appended) {
            const ContextStoreHead after = store_->history_head(feed);
            EXPECT_EQ(after.sequence, before.sequence);
            EXPECT_EQ(after.record_id, before.record_id);
        }
    }
}

TEST_P(ContextStoreContract, AppendRefusesARecordOfAnotherFeedOrAtSequenceZero) {
    const RuntimeHistoryRecord next = with(3, second_->id(), "next");
    // A record whose feed id ("feed") differs from the target feed ("other") is an invalid
    // argument, not a Conflict. So is a record at sequence 0.
    EXPECT_THROW(store_->append_history({"owner", "other"}, next, second_->id()), std::invalid_argument);
    EXPECT_THROW(store_->append_history(kFeed, with(0, std::nullopt, "zero"), std::nullopt), std::invalid_argument);
    EXPECT_EQ(store_->history_head(kFeed).sequence, 2U);
}

TEST_P(ContextStoreContract, FeedsAreKeptPerOwner) {
    const ContextStoreFeed theirs{"someone else", "feed"};
    // An owner that has never written has a head at sequence 0 with no record id.
    EXPECT_EQ(store_->history_head(theirs).sequence, 0U);
    EXPECT_FALSE(store_->history_head(theirs).record_id.has_value());
    // Their feed starts empty: the first record of ours would be a conflict in
    // ours but is a fresh start in theirs.
    const RuntimeHistoryRecord first = with(1, std::nullopt, "hello");
    EXPECT_EQ(store_->append_history(theirs, first, std::nullopt), ContextStoreAppendResult::Appended);
    EXPECT_EQ(store_->history_head(kFeed).sequence, 2U);
}

TEST_P(ContextStoreContract, SnapshotHydratesBackToTheRecordsInOrder) {
    const ContextHistoryRange range = store_->snapshot_history(kFeed, 1, 2);
    const std::string text = store_->hydrate_history(range);
    // Hydration gives each record's canonical text followed by a newline. The range digest is the
    // SHA-256 of exactly that text.
    EXPECT_EQ(text, first_->serialize_canonical() + "\n" + second_->serialize_canonical() + "\n");
    EXPECT_EQ(range.digest, core::sha256_digest(text));

    // 0..0 is the one accepted empty range, and it hydrates to nothing.
    const ContextHistoryRange empty = store_->snapshot_history(kFeed, 0, 0);
    EXPECT_EQ(store_->hydrate_history(empty), "");
    // Appending later does not change a captured range.
    append(*store_, kFeed, chat("user", "more"));
    EXPECT_EQ(store_->hydrate_history(range), text);
}

TEST_P(ContextStoreContract, SnapshotRefusesWhatIsNoStretchOfTheFeed) {
    // With the feed at 2, these are in turn: a start at 0, an end before the start, a reversed
    // pair, an end past the head, and a stretch wholly past the head.
    const std::pair<std::uint64_t, std::uint64_t> bad[] = {{0, 1}, {1, 0}, {2, 1}, {1, 3}, {3, 3}};
    for (const auto& [from, through] : bad) {
        SCOPED_TRACE(std::to_string(from) + ".." + std::to_string(through));
        EXPECT_THROW(store_->snapshot_history(kFeed, from, through), std::invalid_argument);
    }
    // A feed that has no records refuses even 1..1.
    EXPECT_THROW(store_->snapshot_history({"owner", "absent"}, 1, 1), std::invalid_argument);
}

TEST_P(ContextStoreContract, HydrateRefusesARangeChangedSinceCapture) {
    const ContextHistoryRange range = store_->snapshot_history(kFeed, 1, 2);
    // Each change alters one field of a captured range. Hydration must notice every one of them,
    // including the owner, and refuse with invalid_argument.
    const std::pair<const char*, std::function<void(ContextHistoryRange&)>> changes[] = {
        {"digest", [](ContextHistoryRange& r) { r.digest = core::sha256_digest("other"); }},
        {"artifact_uri", [](ContextHistoryRange& r) { r.artifact_uri = "tovaline-history:elsewhere"; }},
        {"shorter stretch", [](ContextHistoryRange& r) { r.through_sequence = 1; }},
        {"other owner", [](ContextHistoryRange& r) { r.owner_id = "someone else"; }},
        {"past the head", [](ContextHistoryRange& r) { r.through_sequence = 9; }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        ContextHistoryRange changed = range;
        change(changed);
        EXPECT_THROW(store_->hydrate_history(changed), std::invalid_argument);
    }
}

// Artifacts are kept per owner and id. A second put of the same artifact by the same owner is
// AlreadyPresent, while another owner neither sees it nor is blocked from storing its own copy.
TEST_P(ContextStoreContract, ArtifactsAreStoredOncePerOwner) {
    const ContextArtifact note = artifact("a note");
    EXPECT_FALSE(store_->get_artifact("owner", note.id()).has_value());
    EXPECT_EQ(store_->put_artifact("owner", note), ContextArtifactPutResult::Stored);
    EXPECT_EQ(store_->put_artifact("owner", note), ContextArtifactPutResult::AlreadyPresent);
    const std::optional<ContextArtifact> read = store_->get_artifact("owner", note.id());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->serialize_canonical(), note.serialize_canonical());
    EXPECT_FALSE(store_->get_artifact("someone else", note.id()).has_value());
    EXPECT_EQ(store_->put_artifact("someone else", note), ContextArtifactPutResult::Stored);
}

// Both stores run every contract test. The parameter name becomes the test-name suffix.
INSTANTIATE_TEST_SUITE_P(
    Stores, ContextStoreContract,
    ::testing::Values(StoreKind{"in_memory", [](const std::string&) -> std::unique_ptr<ContextStore> {
                                    return std::make_unique<InMemoryContextStore>();
                                }},
                      StoreKind{"sqlite_file", [](const std::string& path) -> std::unique_ptr<ContextStore> {
                                    return std::make_unique<SQLiteContextStore>(path);
                                }}),
    [](const ::testing::TestParamInfo<StoreKind>& info) { return std::string(info.param.name); });

using SQLiteContextStoreFile = SQLiteFileTest;

TEST_F(SQLiteContextStoreFile, AReopenedFileHoldsTheFeedAndTheArtifacts) {
    const ContextArtifact note = artifact(json{{"k", 1}});
    std::string digest;
    {
        SQLiteContextStore store(path());
        EXPECT_TRUE(store.survives_process());
        append(store, kFeed, chat("user", "hello"));
        append(store, kFeed, chat("assistant", "hi"));
        digest = store.snapshot_history(kFeed, 1, 2).digest;
        store.put_artifact("owner", note);
    }
    SQLiteContextStore reopened(path());
    EXPECT_EQ(reopened.history_head(kFeed).sequence, 2U);
    EXPECT_EQ(reopened.snapshot_history(kFeed, 1, 2).digest, digest);
    // Comparing content digests checks the artifact's content itself, not just that a row was
    // found.
    EXPECT_EQ(reopened.get_artifact("owner", note.id())->content_digest(), note.content_digest());
    // Writers resume at the head the file kept.
    append(reopened, kFeed, chat("user", "again"));
    EXPECT_EQ(reopened.history_head(kFeed).sequence, 3U);
}

TEST_F(SQLiteContextStoreFile, ARowChangedOutsideTheStoreIsRefused) {
    const ContextArtifact note = artifact("a note");
    {
        SQLiteContextStore store(path());
        append(store, kFeed, chat("user", "hello"));
        store.put_artifact("owner", note);
    }
    // These statements edit the stored rows directly, bypassing the store. The edited rows must
    // then be refused on read with runtime_error, not invalid_argument.
    tamper("UPDATE tovaline_context_history SET record = replace(record, 'hello', 'HELLO')");
    tamper("UPDATE tovaline_context_artifacts SET artifact = replace(artifact, 'a note', 'a lie')");
    SQLiteContextStore store(path());
    EXPECT_THROW(store.snapshot_history(kFeed, 1, 1), std::runtime_error);
    EXPECT_THROW(store.get_artifact("owner", note.id()), std::runtime_error);
}

TEST_F(SQLiteContextStoreFile, APrivateDatabaseSaysItDoesNotSurvive) {
    // A private ":memory:" database reports that it does not survive the process, yet it still
    // works within its own connection.
    SQLiteContextStore store(":memory:");
    EXPECT_FALSE(store.survives_process());
    append(store, kFeed, chat("user", "hello"));
    EXPECT_EQ(store.history_head(kFeed).sequence, 1U);
}

}  // namespace
