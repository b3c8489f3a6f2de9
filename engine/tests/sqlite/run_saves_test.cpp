// A run's saves into a SQLite file reach the disk together, once, before the
// run returns; saves made directly wait for the disk each.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "checkpoint/store_backend.hpp"
#include "graph/test_nodes.hpp"
#include "sqlite/sync_counting_vfs.hpp"
#include "temp_dir.hpp"
#include "tovaline/graph/engine.hpp"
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

}  // namespace
}  // namespace tovaline::testing
