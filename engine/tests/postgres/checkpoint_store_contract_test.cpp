// PostgreSQL under the checkpoint store contract.
#include "checkpoint/checkpoint_store_contract.hpp"
#include "postgres/postgres_backend.hpp"

namespace tovaline::testing {
namespace {

const BackendKind postgres_database{"Postgres", [] { return std::make_unique<PostgresBackend>(); }};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Stores, CheckpointStoreContract, ::testing::Values(postgres_database),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Stores, DurableCheckpointStore, ::testing::Values(postgres_database),
                         [](const auto& info) { return info.param.name; });

}  // namespace tovaline::testing
