#pragma once
// SQLite under the checkpoint store contract: a private in-memory database,
// and a file in a temporary folder.

#include <cstdint>
#include <memory>

#include "checkpoint/store_backend.hpp"
#include "temp_dir.hpp"
#include "tovaline/sqlite/sqlite_checkpoint_store.hpp"

namespace tovaline::testing {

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

}  // namespace tovaline::testing
