#pragma once
// The durable stores under test, each on a fresh database: SQLite in memory,
// SQLite in a file of a temporary folder, PostgreSQL in a database of its own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "postgres/test_cluster.hpp"
#include "temp_dir.hpp"
#include "tovaline/postgres/postgres_checkpoint_store.hpp"
#include "tovaline/sqlite/sqlite_checkpoint_store.hpp"

namespace tovaline::testing {

inline checkpoint::Checkpoint make_checkpoint(const std::string& thread_id, const std::string& id, std::int64_t step = 0,
                                         json channel_values = json::object()) {
    checkpoint::Checkpoint checkpoint;
    checkpoint.id = id;
    checkpoint.thread_id = thread_id;
    checkpoint.channel_values = std::move(channel_values);
    checkpoint.step = step;
    checkpoint.timestamp = 1'700'000'000'000 + step;
    return checkpoint;
}

// Where a durable store keeps its data; opens as many stores on it as a test wants.
class StoreBackend {
public:
    virtual ~StoreBackend() = default;
    virtual std::shared_ptr<checkpoint::CheckpointStore> open() = 0;
    virtual std::uint64_t blob_count(checkpoint::CheckpointStore& store) = 0;
    // Another process can open the same data (false for a private in-memory database).
    virtual bool shared_between_processes() const = 0;
};

class SqliteMemoryBackend : public StoreBackend {
public:
    std::shared_ptr<checkpoint::CheckpointStore> open() override {
        return std::make_shared<sqlite::SqliteCheckpointStore>(":memory:");
    }
    std::uint64_t blob_count(checkpoint::CheckpointStore& store) override {
        return dynamic_cast<sqlite::SqliteCheckpointStore&>(store).blob_count();
    }
    bool shared_between_processes() const override { return false; }
};

class SqliteFileBackend : public StoreBackend {
public:
    std::shared_ptr<checkpoint::CheckpointStore> open() override {
        return std::make_shared<sqlite::SqliteCheckpointStore>((dir_.path() / "checkpoints.db").string());
    }
    std::uint64_t blob_count(checkpoint::CheckpointStore& store) override {
        return dynamic_cast<sqlite::SqliteCheckpointStore&>(store).blob_count();
    }
    bool shared_between_processes() const override { return true; }

private:
    TempDir dir_;
};

class PostgresBackend : public StoreBackend {
public:
    std::shared_ptr<checkpoint::CheckpointStore> open() override {
        return std::make_shared<postgres::PostgresCheckpointStore>(database_.uri(), 4);
    }
    std::uint64_t blob_count(checkpoint::CheckpointStore& store) override {
        return dynamic_cast<postgres::PostgresCheckpointStore&>(store).blob_count();
    }
    bool shared_between_processes() const override { return true; }

private:
    TestDatabase database_;
};

struct BackendKind {
    std::string name;
    std::function<std::unique_ptr<StoreBackend>()> make;
};

// Backends whose data outlives the process that wrote it.
inline std::vector<BackendKind> durable_backends() {
    return {
        {"SqliteFile", [] { return std::make_unique<SqliteFileBackend>(); }},
        {"Postgres", [] { return std::make_unique<PostgresBackend>(); }},
    };
}

inline std::vector<BackendKind> all_backends() {
    std::vector<BackendKind> kinds{{"SqliteMemory", [] { return std::make_unique<SqliteMemoryBackend>(); }}};
    for (BackendKind& kind : durable_backends()) kinds.push_back(std::move(kind));
    return kinds;
}

}  // namespace tovaline::testing
