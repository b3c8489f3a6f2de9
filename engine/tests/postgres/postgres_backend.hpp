#pragma once
// PostgreSQL under the checkpoint store contract: a database of its own on the
// test cluster, reached directly or through a connection pooler.

#include <cstdint>
#include <memory>
#include <string>

#include "checkpoint/store_backend.hpp"
#include "postgres/test_cluster.hpp"
#include "postgres/test_pooler.hpp"
#include "tovaline/postgres/postgres_checkpoint_store.hpp"

namespace tovaline::testing {

class PostgresBackend : public StoreBackend {
public:
    explicit PostgresBackend(bool behind_pooler = false)
        : uri_(behind_pooler ? pooled_uri(database_.name()).value() : database_.uri()) {}
    std::shared_ptr<checkpoint::CheckpointStore> open() override {
        return std::make_shared<postgres::PostgresCheckpointStore>(uri_, 4);
    }
    std::uint64_t blob_count(checkpoint::CheckpointStore& store) override {
        return dynamic_cast<postgres::PostgresCheckpointStore&>(store).blob_count();
    }
    bool shared_between_processes() const override { return true; }

private:
    TestDatabase database_;
    std::string uri_;
};

}  // namespace tovaline::testing
