#pragma once
// PostgreSQL under the checkpoint store contract: a database of its own on the
// test cluster.

#include <cstdint>
#include <memory>

#include "checkpoint/store_backend.hpp"
#include "postgres/test_cluster.hpp"
#include "tovaline/postgres/postgres_checkpoint_store.hpp"

namespace tovaline::testing {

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

}  // namespace tovaline::testing
