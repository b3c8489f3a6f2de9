/*
 * Two StoreBackend kinds give the contract tests SQLite stores: one opens a new private in-memory
 * database on each call, the other opens the same file in a temporary folder that the backend owns
 * for as long as it lives.
 */
#pragma once
// SQLite under the checkpoint store contract: a private in-memory database,
// and a file in a temporary folder.

#include <cstdint>
#include <memory>

#include "checkpoint/store_backend.hpp"
#include "temp_dir.hpp"
#include "tovaline/sqlite/sqlite_checkpoint_store.hpp"

namespace tovaline::testing {

class SQLiteMemoryBackend : public StoreBackend {
public:
    std::shared_ptr<checkpoint::CheckpointStore> open() override {
        // Each ":memory:" store has a database of its own, so two opens never share checkpoints.
        return std::make_shared<sqlite::SQLiteCheckpointStore>(":memory:");
    }
    std::uint64_t blob_count(checkpoint::CheckpointStore& store) override {
        // A reference dynamic_cast throws std::bad_cast if the store did not come from this
        // backend.
        return dynamic_cast<sqlite::SQLiteCheckpointStore&>(store).blob_count();
    }
    bool shared_between_processes() const override { return false; }
};

class SQLiteFileBackend : public StoreBackend {
public:
    std::shared_ptr<checkpoint::CheckpointStore> open() override {
        // Every open reaches the one file, so stores opened from the same backend see each other's
        // saves.
        return std::make_shared<sqlite::SQLiteCheckpointStore>((dir_.path() / "checkpoints.db").string());
    }
    std::uint64_t blob_count(checkpoint::CheckpointStore& store) override {
        return dynamic_cast<sqlite::SQLiteCheckpointStore&>(store).blob_count();
    }
    bool shared_between_processes() const override { return true; }

private:
    TempDir dir_;
};

}  // namespace tovaline::testing
