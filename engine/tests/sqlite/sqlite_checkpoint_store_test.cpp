// What only the SQLite store does: one file shared through write-ahead
// logging, open and schema errors at construction, private in-memory databases.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "checkpoint/store_factories.hpp"
#include "tovaline/sqlite/database.hpp"
#include "tovaline/sqlite/sqlite_checkpoint_store.hpp"

namespace tovaline::testing {
namespace {

using checkpoint::Checkpoint;
using sqlite::SqliteCheckpointStore;


std::string error_of(const std::string& path) {
    try {
        SqliteCheckpointStore store(path);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return {};
}

TEST(SqliteCheckpointStore, FailsAtConstructionOnAFileItCannotUse) {
    TempDir dir;
    const std::string missing_folder = (dir.path() / "no" / "such" / "folder.db").string();
    EXPECT_NE(error_of(missing_folder).find(missing_folder), std::string::npos);

    const std::string garbage = (dir.path() / "garbage.db").string();
    std::ofstream(garbage) << std::string(8192, 'x');
    EXPECT_NE(error_of(garbage).find("SqliteCheckpointStore"), std::string::npos);
}

TEST(SqliteCheckpointStore, CreatesTheFileInWriteAheadMode) {
    TempDir dir;
    const std::string path = (dir.path() / "new.db").string();
    { SqliteCheckpointStore store(path); }
    sqlite::Database db(path, "check");
    sqlite::Statement& mode = db.prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode.step());
    EXPECT_EQ(mode.text(0), "wal");
    mode.finish();
    sqlite::Statement& versions = db.prepare("SELECT group_concat(v) FROM tovaline_checkpoint_migrations");
    ASSERT_TRUE(versions.step());
    EXPECT_EQ(versions.text(0), "1");
    versions.finish();
}

TEST(SqliteCheckpointStore, StoresOpeningANewFileAtOnceCreateTheSchemaOnce) {
    TempDir dir;
    const std::string path = (dir.path() / "raced.db").string();
    std::vector<std::thread> openers;
    for (int i = 0; i < 6; ++i) {
        openers.emplace_back([&path, i] {
            try {
                SqliteCheckpointStore store(path);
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
    EXPECT_EQ(versions.text(0), "1");
    versions.finish();
    SqliteCheckpointStore store(path);
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(store.load_latest("t" + std::to_string(i)).has_value());
}

TEST(SqliteCheckpointStore, InMemoryDatabasesArePrivate) {
    SqliteCheckpointStore first(":memory:");
    SqliteCheckpointStore second(":memory:");
    first.save(make_checkpoint("t", "only-here"));
    EXPECT_FALSE(second.load_latest("t").has_value());
}

TEST(SqliteCheckpointStore, RefusesASchemaNewerThanItKnows) {
    TempDir dir;
    const std::string path = (dir.path() / "future.db").string();
    { SqliteCheckpointStore store(path); }
    {
        sqlite::Database db(path, "future");
        db.exec("INSERT INTO tovaline_checkpoint_migrations (v) VALUES (99)");
    }
    EXPECT_NE(error_of(path).find("newer"), std::string::npos);
}

}  // namespace
}  // namespace tovaline::testing
