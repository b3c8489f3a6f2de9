// PostgreSQL under the checkpoint store contract, directly and behind a pooler
// in transaction mode (when PgBouncer is installed).
#include <vector>

#include "checkpoint/checkpoint_store_contract.hpp"
#include "postgres/postgres_backend.hpp"

namespace tovaline::testing {
namespace {

std::vector<BackendKind> postgres_kinds() {
    std::vector<BackendKind> kinds{{"Postgres", [] { return std::make_unique<PostgresBackend>(); }}};
    if (pooler_installed()) {
        kinds.push_back({"PostgresBehindAPooler", [] { return std::make_unique<PostgresBackend>(true); }});
    }
    return kinds;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Stores, CheckpointStoreContract, ::testing::ValuesIn(postgres_kinds()),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Stores, DurableCheckpointStore, ::testing::ValuesIn(postgres_kinds()),
                         [](const auto& info) { return info.param.name; });

}  // namespace tovaline::testing
