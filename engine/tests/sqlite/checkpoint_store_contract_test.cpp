// SQLite, in memory and in a file, under the checkpoint store contract.
#include "checkpoint/checkpoint_store_contract.hpp"
#include "sqlite/sqlite_backends.hpp"

namespace tovaline::testing {
namespace {

const BackendKind sqlite_memory{"SqliteMemory", [] { return std::make_unique<SQLiteMemoryBackend>(); }};
const BackendKind sqlite_file{"SqliteFile", [] { return std::make_unique<SQLiteFileBackend>(); }};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Stores, CheckpointStoreContract, ::testing::Values(sqlite_memory, sqlite_file),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Stores, DurableCheckpointStore, ::testing::Values(sqlite_file),
                         [](const auto& info) { return info.param.name; });

}  // namespace tovaline::testing
