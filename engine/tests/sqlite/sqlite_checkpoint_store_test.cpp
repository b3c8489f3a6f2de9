// What only the SQLite store does: one file shared through write-ahead
// logging, open and schema errors at construction, private in-memory databases.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "checkpoint/killed_writer.hpp"
#include "checkpoint/store_backend.hpp"
#include "temp_dir.hpp"
#include "tovaline/checkpoint/checkpoint_codec.hpp"
#include "tovaline/sqlite/database.hpp"
#include "tovaline/sqlite/shared_writes.hpp"
#include "tovaline/sqlite/sqlite_checkpoint_store.hpp"

namespace tovaline::testing {
namespace {

using checkpoint::Checkpoint;
using sqlite::SQLiteCheckpointStore;

// The first version of the schema, as files written by earlier engines hold it.
constexpr const char* kVersion1Schema = R"sql(
CREATE TABLE tovaline_checkpoint_migrations (v INTEGER PRIMARY KEY);
INSERT INTO tovaline_checkpoint_migrations (v) VALUES (1);
CREATE TABLE tovaline_checkpoints (
    thread_id TEXT NOT NULL, checkpoint_ns TEXT NOT NULL DEFAULT '', checkpoint_id TEXT NOT NULL,
    parent_checkpoint_id TEXT, seq INTEGER NOT NULL, checkpoint TEXT NOT NULL, metadata TEXT NOT NULL DEFAULT '{}',
    PRIMARY KEY (thread_id, checkpoint_ns, checkpoint_id));
CREATE UNIQUE INDEX tovaline_checkpoints_seq_idx ON tovaline_checkpoints (seq);
CREATE INDEX tovaline_checkpoints_thread_seq_idx ON tovaline_checkpoints (thread_id, checkpoint_ns, seq);
CREATE INDEX tovaline_checkpoints_id_idx ON tovaline_checkpoints (checkpoint_id);
CREATE TABLE tovaline_checkpoint_blobs (
    thread_id TEXT NOT NULL, checkpoint_ns TEXT NOT NULL DEFAULT '', channel TEXT NOT NULL, version TEXT NOT NULL,
    type TEXT NOT NULL, blob TEXT, PRIMARY KEY (thread_id, checkpoint_ns, channel, version));
CREATE TABLE tovaline_checkpoint_writes (
    thread_id TEXT NOT NULL, checkpoint_ns TEXT NOT NULL DEFAULT '', checkpoint_id TEXT NOT NULL,
    task_id TEXT NOT NULL, idx INTEGER NOT NULL, task_path TEXT NOT NULL DEFAULT '', type TEXT NOT NULL,
    blob TEXT NOT NULL, PRIMARY KEY (thread_id, checkpoint_ns, checkpoint_id, task_id, idx));
)sql";

// Writes `checkpoint` into a version-1 file as the store of that version did.
void save_in_version1(sqlite::Database& db, const Checkpoint& checkpoint, std::int64_t seq) {
    // The codec splits the checkpoint into per-channel blobs plus a document and metadata; the
    // blobs go in first, keyed by thread, channel and version.
    const checkpoint::EncodedCheckpoint encoded = checkpoint::encode_checkpoint(checkpoint);
    for (const checkpoint::ChannelBlob& blob : encoded.blobs) {
        // A blob already stored under the same thread, channel and version is skipped rather than
        // failing the insert, so checkpoints sharing an unchanged value keep one row for it.
        db.prepare("INSERT INTO tovaline_checkpoint_blobs VALUES (?, '', ?, ?, 'json', ?) ON CONFLICT DO NOTHING")
            .bind(1, checkpoint.thread_id)
            .bind(2, blob.channel)
            .bind(3, blob.version)
            .bind(4, blob.blob)
            .run();
    }
    // The namespace is always empty and the parent null; seq comes from the caller and orders the
    // thread's history, not the id.
    db.prepare("INSERT INTO tovaline_checkpoints VALUES (?, '', ?, NULL, ?, ?, ?)")
        .bind(1, checkpoint.thread_id)
        .bind(2, checkpoint.id)
        .bind(3, seq)
        .bind(4, encoded.document)
        .bind(5, encoded.metadata)
        .run();
}


// Opens a store on path and closes it at once. Returns the message of a runtime_error thrown
// meanwhile, or an empty string when the open succeeds; other exception types pass through.
std::string error_of(const std::string& path) {
    try {
        SQLiteCheckpointStore store(path);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return {};
}

TEST(SQLiteCheckpointStore, FailsAtConstructionOnAFileItCannotUse) {
    TempDir dir;
    // Two folder levels that do not exist, so the file cannot be created there; the message has to
    // name the path.
    const std::string missing_folder = (dir.path() / "no" / "such" / "folder.db").string();
    EXPECT_NE(error_of(missing_folder).find(missing_folder), std::string::npos);

    const std::string garbage = (dir.path() / "garbage.db").string();
    // 8192 bytes of 'x' are no SQLite database, so construction is expected to fail with the
    // store's name in the message.
    std::ofstream(garbage) << std::string(8192, 'x');
    EXPECT_NE(error_of(garbage).find("SqliteCheckpointStore"), std::string::npos);
}

TEST(SQLiteCheckpointStore, CreatesTheFileInWriteAheadMode) {
    TempDir dir;
    const std::string path = (dir.path() / "new.db").string();
    { SQLiteCheckpointStore store(path); }
    // The journal mode is kept in the file itself, so this new connection reports what the store
    // set; the seven migration rows show each schema step recorded once.
    sqlite::Database db(path, "check");
    sqlite::Statement& mode = db.prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode.step());
    EXPECT_EQ(mode.text(0), "wal");
    mode.finish();
    sqlite::Statement& versions = db.prepare("SELECT group_concat(v) FROM tovaline_checkpoint_migrations");
    ASSERT_TRUE(versions.step());
    EXPECT_EQ(versions.text(0), "1,2,3,4,5,6,7");
    versions.finish();
}

TEST(SQLiteCheckpointStore, StoresOpeningANewFileAtOnceCreateTheSchemaOnce) {
    TempDir dir;
    const std::string path = (dir.path() / "raced.db").string();
    std::vector<std::thread> openers;
    // Six threads open the still-missing file at once, each saving under its own thread id so
    // every save can be checked afterwards.
    for (int i = 0; i < 6; ++i) {
        openers.emplace_back([&path, i] {
            try {
                SQLiteCheckpointStore store(path);
                store.save(make_checkpoint("t" + std::to_string(i), "cp-" + std::to_string(i)));
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what();
            }
        });
    }
    for (std::thread& opener : openers) opener.join();
    sqlite::Database db(path, "check");
    sqlite::Statement& versions = db.prepare("SELECT group_concat(v) FROM tovaline_checkpoint_migrations");
    ASSERT_TRUE(versions.step());
    EXPECT_EQ(versions.text(0), "1,2,3,4,5,6,7");
    versions.finish();
    SQLiteCheckpointStore store(path);
    // Each racing store's save has to survive the schema creation done by the others.
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(store.load_latest("t" + std::to_string(i)).has_value());
}

TEST(SQLiteCheckpointStore, BringsAVersion1FileForwardWithItsHistory) {
    TempDir dir;
    const std::string path = (dir.path() / "old.db").string();
    // A value repeated across the checkpoints below, which the blob counts then depend on.
    const json document = {{"pages", json::array({"a page", "another page"})}};
    checkpoint::PendingWrite pending;
    pending.task_id = "task-1";
    pending.task_path = "1/0";
    pending.node_name = "b";
    pending.writes = json::array({{{"channel", "doc"}, {"value", 2}}});
    {
        sqlite::Database db(path, "old");
        // Builds the file by hand in the version-1 layout, with no later migration, as an older
        // engine would have left it.
        db.exec(kVersion1Schema);
        // Saved out of id order, and interleaved across threads: the history keeps save order.
        save_in_version1(db, make_checkpoint("t", "cp-b", 0, {{"doc", document}, {"n", 1}}), 1);
        save_in_version1(db, make_checkpoint("u", "cp-c", 0, {{"doc", document}}), 2);
        save_in_version1(db, make_checkpoint("t", "cp-a", 1, {{"doc", document}, {"n", 2}}), 3);
        // A pending write in the version-1 columns under cp-a; the node name checked later has to
        // come out of the encoded blob, since version 1 has no column for it.
        db.prepare("INSERT INTO tovaline_checkpoint_writes VALUES ('t', '', 'cp-a', 'task-1', 0, '1/0', 'json', ?)")
            .bind(1, checkpoint::encode_write(pending))
            .run();
    }

    // Opening runs the later migrations over the rows already in the file.
    SQLiteCheckpointStore store(path);
    EXPECT_EQ(store.blob_count(), 4u);  // doc and both n in t, doc in u
    // The count is expected to go from 4 to 5: the new n alone, doc being unchanged.
    store.save(make_checkpoint("t", "cp-d", 2, {{"doc", document}, {"n", 3}}));
    std::vector<std::string> ids;
    for (const Checkpoint& checkpoint : store.list("t", 10)) ids.push_back(checkpoint.id);
    // Newest first by save order: cp-d, then cp-a with seq 3, then cp-b with seq 1, although the
    // ids sort the other way.
    EXPECT_EQ(ids, (std::vector<std::string>{"cp-d", "cp-a", "cp-b"}));
    EXPECT_EQ(store.load_by_id("cp-a")->channel_values, (json{{"doc", document}, {"n", 2}}));
    EXPECT_EQ(store.load_latest("u")->channel_values, (json{{"doc", document}}));
    const std::vector<checkpoint::PendingWrite> writes = store.get_writes("t", "cp-a");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].node_name, "b");
    EXPECT_EQ(writes[0].writes, pending.writes);
    EXPECT_EQ(store.blob_count(), 5u);

    sqlite::Database db(path, "check");
    sqlite::Statement& versions = db.prepare("SELECT group_concat(v) FROM tovaline_checkpoint_migrations");
    ASSERT_TRUE(versions.step());
    EXPECT_EQ(versions.text(0), "1,2,3,4,5,6,7");
    versions.finish();
}

// Saves of several threads at once share a transaction and its flush. A process
// killed while they commit leaves each thread's history whole: every save up to
// some point, each with all its values, and nothing after it. The same holds for
// a run's saves, which commit without waiting for the disk.
void expect_killed_writers_leave_whole_histories(bool saves_of_a_run) {
    // Four threads each save into a thread id of their own as fast as they can, in a process that
    // is killed while they run.
    constexpr int kWriters = 4;
    TempDir dir;
    const std::string path = (dir.path() / "killed.db").string();
    { SQLiteCheckpointStore store(path); }
    // The lambda receives enough to call; writer 0 calls it once its save with i equal to 20 has
    // returned.
    ASSERT_TRUE(kill_writer_mid_write([&path, saves_of_a_run](const std::function<void()>& enough) {
        SQLiteCheckpointStore store(path);
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w) {
            writers.emplace_back([&store, &enough, w, saves_of_a_run] {
                const std::string thread_id = "writer-" + std::to_string(w);
                for (int i = 0;; ++i) {
                    json values = json::object();
                    // Each value encodes its save and channel: save 3, channel 5 holds 35, so a
                    // value from another save shows up as a wrong number.
                    for (int channel = 0; channel < 8; ++channel) values["c" + std::to_string(channel)] = i * 10 + channel;
                    const Checkpoint checkpoint = make_checkpoint(thread_id, thread_id + "-" + std::to_string(i), i, values);
                    if (saves_of_a_run) {
                        // The same checkpoints go through the run's path, whose commits leave the
                        // flush to the disk until later.
                        store.save_in_run(checkpoint);
                    } else {
                        store.save(checkpoint);
                    }
                    if (w == 0 && i == 20) enough();
                }
            });
        }
        for (std::thread& writer : writers) writer.join();  // never: the process is killed
    }));

    SQLiteCheckpointStore store(path);
    for (int w = 0; w < kWriters; ++w) {
        const std::string thread_id = "writer-" + std::to_string(w);
        // A limit far above what the writers reach, so the whole history comes back.
        const std::vector<Checkpoint> history = store.list(thread_id, 100000);
        for (std::size_t newer = 0; newer < history.size(); ++newer) {
            const Checkpoint& checkpoint = history[newer];
            // list returns newest first, so with 5 checkpoints index 0 is step 4 and index 4 is
            // step 0; a missing or extra save would shift every id after it.
            const std::int64_t step = static_cast<std::int64_t>(history.size() - 1 - newer);
            ASSERT_EQ(checkpoint.id, thread_id + "-" + std::to_string(step));
            // All eight channels, none lost from a checkpoint whose row survived.
            ASSERT_EQ(checkpoint.channel_values.size(), 8u) << checkpoint.id;
            for (int channel = 0; channel < 8; ++channel) {
                EXPECT_EQ(checkpoint.channel_values["c" + std::to_string(channel)], step * 10 + channel);
            }
        }
    }
    // The 21 saves writer 0 had finished before calling enough, i from 0 to 20, must all be there.
    EXPECT_GE(store.list("writer-0", 100000).size(), 21u);
}

TEST(SQLiteCheckpointStore, KilledProcessLeavesTheHistoryOfEachWriterThreadWhole) {
    expect_killed_writers_leave_whole_histories(false);
}

TEST(SQLiteCheckpointStore, KilledProcessLeavesWholeHistoriesOfSavesThatWaitForTheRunsSync) {
    expect_killed_writers_leave_whole_histories(true);
}

TEST(SQLiteSharedWrites, AFailedWriteIsUndoneAloneAndOnlyItsCallerSeesTheError) {
    TempDir dir;
    sqlite::Database db((dir.path() / "shared.db").string(), "shared");
    db.exec("CREATE TABLE numbers (n INTEGER)");
    // SharedWrites gathers the writes of several threads onto db; each write runs inside the
    // shared transaction as a function.
    sqlite::SharedWrites writes(db);
    std::atomic<int> refused{0};
    std::vector<std::thread> writers;
    {
        // The connection is busy while the writers hand in their writes, so they go in together.
        std::lock_guard busy(db.mutex());
        // While this scope holds the connection's mutex the six writers queue up; the 100 ms sleep
        // gives them time to hand their writes in before it is released.
        for (int n = 0; n < 6; ++n) {
            writers.emplace_back([&, n] {
                try {
                    writes.write([&] {
                        db.prepare("INSERT INTO numbers VALUES (?)").bind(1, std::int64_t{n}).run();
                        // Value 2 is inserted and then refused, so its row has to be undone
                        // without taking the other five rows with it.
                        if (n == 2) throw std::invalid_argument("2 refused");
                    });
                } catch (const std::invalid_argument& error) {
                    EXPECT_STREQ(error.what(), "2 refused");
                    // Atomic since the writers count from their own threads; exactly one of the
                    // six should see the error.
                    ++refused;
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(refused.load(), 1);
    // The same mutex the writers went through, so no write is still on the connection while this
    // reads.
    std::lock_guard lock(db.mutex());
    sqlite::Statement& kept = db.prepare("SELECT group_concat(n) FROM (SELECT n FROM numbers ORDER BY n)");
    ASSERT_TRUE(kept.step());
    // 2 is absent and the rest kept; the inner ORDER BY fixes the order, which group_concat does
    // not guarantee by itself.
    EXPECT_EQ(kept.text(0), "0,1,3,4,5");
    kept.finish();
}

TEST(SQLiteCheckpointStore, InMemoryDatabasesArePrivate) {
    SQLiteCheckpointStore first(":memory:");
    // Two ":memory:" stores are two databases: a save in the first is not visible to the second.
    SQLiteCheckpointStore second(":memory:");
    first.save(make_checkpoint("t", "only-here"));
    EXPECT_FALSE(second.load_latest("t").has_value());
}

TEST(SQLiteCheckpointStore, RefusesASchemaNewerThanItKnows) {
    TempDir dir;
    const std::string path = (dir.path() / "future.db").string();
    { SQLiteCheckpointStore store(path); }
    {
        sqlite::Database db(path, "future");
        // A version above any the store knows; the next open has to refuse the file rather than
        // run on it.
        db.exec("INSERT INTO tovaline_checkpoint_migrations (v) VALUES (99)");
    }
    EXPECT_NE(error_of(path).find("newer"), std::string::npos);
}

}  // namespace
}  // namespace tovaline::testing

namespace tovaline::testing {
namespace {

// Two stores on one file stand for two processes: a claim of a thread is
// refused to the other store (and to a second run of the same store) until it
// is released, and a save under a claim taken over meanwhile writes nothing.
TEST(SQLiteThreadClaims, AThreadIsHeldByOneClaimAcrossTheStoresOfAFile) {
    TempDir dir;
    const std::string path = (dir.path() / "claims.db").string();
    // Two stores on one file, each with its own connection, standing in for two processes.
    SQLiteCheckpointStore first(path);
    SQLiteCheckpointStore second(path);
    std::shared_ptr<checkpoint::ThreadClaim> claim = taken_claim(first, "t");
    EXPECT_THROW(taken_claim(second, "t"), checkpoint::ThreadBusy);
    // The same store is refused too: a claim is held per thread, not per store.
    EXPECT_THROW(first.claim_thread("t"), checkpoint::ThreadBusy);
    // Only thread t is held; u is free to the other store, which releases it at once.
    EXPECT_NO_THROW(taken_claim(second, "u")->release());

    claim->release();
    // After the release, the other store can take t.
    EXPECT_NO_THROW(taken_claim(second, "t")->release());
}

TEST(SQLiteThreadClaims, ASaveUnderAClaimTakenOverWritesNothing) {
    TempDir dir;
    const std::string path = (dir.path() / "claims.db").string();
    SQLiteCheckpointStore store(path);
    // The claim is passed to each in-run save so the save can check that it still holds it.
    std::shared_ptr<checkpoint::ThreadClaim> claim = store.claim_thread("t");
    store.save_in_run(make_checkpoint("t", "before", 1), {}, claim.get());
    {
        sqlite::Database other(path, "another process");
        // Rewrites the owner of every claim, as if another process had taken t over while this
        // store held it.
        other.exec("UPDATE tovaline_thread_claims SET owner = 'another process'");
    }
    EXPECT_TRUE(fails_as_claim_lost([&] { store.save_in_run(make_checkpoint("t", "after", 2), {}, claim.get()); }));
    // A pending write under the lost claim is refused as well.
    EXPECT_TRUE(fails_as_claim_lost([&] { store.put_writes_in_run("t", "before", checkpoint::PendingWrite{}, claim.get()); }));
    ASSERT_EQ(store.list("t", 10).size(), 1u);
    EXPECT_EQ(store.list("t", 10).front().id, "before");
    // Neither the second checkpoint nor the pending write reached the file.
    EXPECT_TRUE(store.get_writes("t", "before").empty());
}

}  // namespace
}  // namespace tovaline::testing
