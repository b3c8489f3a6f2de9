// A run's saves into a SQLite file reach the disk together, once, before the
// run returns; saves made directly wait for the disk each.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "checkpoint/store_backend.hpp"
#include "child_process.hpp"
#include "graph/test_nodes.hpp"
#include "sqlite/sync_counting_vfs.hpp"
#include "temp_dir.hpp"
#include "tovaline/core/cancel_token.hpp"
#include "tovaline/core/run_cancellation.hpp"
#include "tovaline/core/run_stopped.hpp"
#include "tovaline/graph/engine.hpp"
#include "tovaline/graph/run_observer.hpp"
#include "tovaline/sqlite/sqlite_checkpoint_store.hpp"

namespace tovaline::testing {
namespace {

using graph::GraphEngine;
using graph::NodeResult;
using graph::RunConfig;
using sqlite::SQLiteCheckpointStore;

std::unique_ptr<GraphEngine> chain(const char* last_node_type, std::shared_ptr<SQLiteCheckpointStore> store) {
    graph::test_nodes::register_lambda_type("sync_log", [](const std::string& name, const graph::NodeInput&) {
        NodeResult r;
        r.writes.push_back(graph::test_nodes::write("log", name));
        return r;
    });
    graph::test_nodes::register_lambda_type("sync_fail", [](const std::string&, const graph::NodeInput&) -> NodeResult {
        throw std::logic_error("boom");
    });
    json definition = json::parse(R"({
      "channels": {"log": {"reducer": "append", "default": []}},
      "nodes": {"a": {"type": "sync_log"}, "b": {"type": "sync_log"}},
      "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"}, {"from": "b", "to": "c"},
                {"from": "c", "to": "__end__"}]})");
    definition["nodes"]["c"] = json{{"type", last_node_type}};
    return GraphEngine::compile(definition, graph::NodeContext{}, std::move(store));
}

RunConfig thread(const std::string& id) {
    RunConfig config;
    config.thread_id = id;
    return config;
}

struct Fixture {
    SyncCountingVfs vfs;  // first: the store's file is opened through it
    TempDir dir;
    std::shared_ptr<SQLiteCheckpointStore> store =
        std::make_shared<SQLiteCheckpointStore>((dir.path() / "runs.db").string());
};

TEST(SQLiteRunSaves, ARunOfFourSavesSyncsOnce) {
    Fixture f;
    auto engine = chain("sync_log", f.store);
    engine->run({thread("warm-up")});  // the log file exists from here on
    const int before = f.vfs.syncs();
    engine->run({thread("t")});
    EXPECT_EQ(f.vfs.syncs() - before, 1);
    EXPECT_EQ(f.store->list("t", 100).size(), 4u);
}

TEST(SQLiteRunSaves, AFailedRunStillSyncsWhatItSaved) {
    Fixture f;
    auto engine = chain("sync_fail", f.store);
    EXPECT_THROW(engine->run({thread("warm-up")}), std::exception);
    const int before = f.vfs.syncs();
    EXPECT_THROW(engine->run({thread("t")}), std::exception);
    EXPECT_EQ(f.vfs.syncs() - before, 1);
    EXPECT_EQ(f.store->list("t", 100).size(), 3u);  // input, a, b
}

TEST(SQLiteRunSaves, ADirectSaveWaitsForTheDiskItself) {
    Fixture f;
    f.store->save(make_checkpoint("t", "first"));
    const int before = f.vfs.syncs();
    f.store->save(make_checkpoint("t", "second"));
    EXPECT_EQ(f.vfs.syncs() - before, 1);
    f.store->sync();  // nothing left to bring to the disk
    EXPECT_EQ(f.vfs.syncs() - before, 1);
}

// A store saves through the file system that was SQLite's default when it
// opened, not through one a store before it used and whose owner has since
// taken it away. In a child: SQLite calling into a file system that is gone
// crashes.
TEST(SQLiteRunSaves, EachStoreSavesThroughTheDefaultFileSystemOfItsOpen) {
    const ChildEnd end = run_in_child(
        [] {
            { Fixture earlier; }  // on the stack: the next one is elsewhere
            const auto later = std::make_unique<Fixture>();
            const int before = later->vfs.syncs();
            later->store->save(make_checkpoint("t", "direct"));
            if (later->vfs.syncs() == before) throw std::runtime_error("the save went past its file system");
        },
        std::chrono::seconds(30));
    EXPECT_EQ(end, ChildEnd::finished);
}

// When the run's last checkpoint is saved, another connection takes the
// file's write lock and a direct save, waiting for it, holds the store's
// connection; then the run's caller cancels. The run's flush to the disk,
// which comes next, waits for that connection.
class HoldTheConnectionAfterTheLastSave final : public graph::RunObserver {
public:
    HoldTheConnectionAfterTheLastSave(std::shared_ptr<SQLiteCheckpointStore> store, std::string path,
                                      std::shared_ptr<core::CancelToken> caller)
        : store_(std::move(store)), path_(std::move(path)), caller_(std::move(caller)) {}
    ~HoldTheConnectionAfterTheLastSave() override { let_go(); }

    void input_admitted(const RunConfig&, const graph::RunMetadata&, bool) const override {}
    void checkpoint_published(const graph::RunMetadata&, const checkpoint::Checkpoint& saved) const override {
        if (saved.interrupt_phase != checkpoint::CheckpointPhase::Completed) return;
        sqlite3_open(path_.c_str(), &other_);
        sqlite3_exec(other_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        saver_ = std::thread([store = store_] { store->save(make_checkpoint("other", "held")); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the save is waiting for the lock by then
        caller_->cancel();
    }
    void result_ready(const RunConfig&, const graph::RunMetadata&, const graph::RunResult&) const override {}
    void run_ended(const RunConfig&, const graph::RunMetadata&, std::exception_ptr) const noexcept override {}

    void let_go() {
        if (other_ == nullptr) return;
        sqlite3_exec(other_, "ROLLBACK", nullptr, nullptr, nullptr);
        saver_.join();
        sqlite3_close(other_);
        other_ = nullptr;
    }

private:
    std::shared_ptr<SQLiteCheckpointStore> store_;
    std::string path_;
    std::shared_ptr<core::CancelToken> caller_;
    mutable sqlite3* other_ = nullptr;
    mutable std::thread saver_;
};

TEST(SQLiteRunSaves, AStopHeardWhileTheRunFlushesItsSavesEndsTheRunAsItsOwnStop) {
    Fixture f;
    auto engine = chain("sync_log", f.store);
    RunConfig config = thread("t");
    config.cancel_token = std::make_shared<core::CancelToken>();
    auto holder = std::make_shared<HoldTheConnectionAfterTheLastSave>(f.store, (f.dir.path() / "runs.db").string(),
                                                                      config.cancel_token);
    engine->add_run_observer("hold", holder);
    try {
        engine->run({config});
        ADD_FAILURE() << "the run returned although its caller cancelled it before it ended";
    } catch (const core::RunStoppedError& stop) {
        EXPECT_STREQ(stop.what(), "run cancelled (thread 't', step 3)");
    } catch (const std::exception& other) {
        ADD_FAILURE() << "the run ended with " << other.what();
    }
    holder->let_go();
    EXPECT_EQ(f.store->list("t", 100).size(), 4u);  // saved all the same
}

// A cancelled run's last saves keep what it finished: another connection's
// short transaction (another run's save, the store's claim keeper) is waited
// out, one held for long is not.
TEST(SQLiteRunSaves, ACancelledRunsLastSaveWaitsOutAShortTransactionOnly) {
    Fixture f;
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((f.dir.path() / "runs.db").string().c_str(), &other), SQLITE_OK);
    auto cancelled = std::make_shared<core::CancelToken>();
    cancelled->cancel();
    const core::RunCancellationScope last_saves(cancelled);

    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::thread commit([other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    EXPECT_NO_THROW(f.store->save(make_checkpoint("t", "kept")));
    commit.join();

    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    try {
        f.store->save(make_checkpoint("t", "not kept"));
        ADD_FAILURE() << "the save went through a lock that was never released";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("run cancelled while waiting for a lock"), std::string::npos)
            << error.what();
    }
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(f.store->list("t", 10).size(), 1u);
}

}  // namespace
}  // namespace tovaline::testing
