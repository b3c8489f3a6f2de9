// Test hooks for the durable checkpoint stores: what a database's list cache holds.
#include <pybind11/pybind11.h>

#include <memory>
#include <stdexcept>

#include "tovaline/postgres/postgres_checkpoint_store.hpp"
#include "tovaline/sqlite/sqlite_checkpoint_store.hpp"

namespace py = pybind11;
using namespace tovaline;

namespace {

const checkpoint::ListCache& list_cache_of(const std::shared_ptr<checkpoint::CheckpointStore>& store) {
    if (const auto* sqlite_store = dynamic_cast<const sqlite::SQLiteCheckpointStore*>(store.get())) {
        return sqlite_store->list_cache();
    }
    if (const auto* postgres_store = dynamic_cast<const postgres::PostgresCheckpointStore*>(store.get())) {
        return postgres_store->list_cache();
    }
    throw std::invalid_argument("a SqliteCheckpointStore or a PostgresCheckpointStore was expected");
}

}  // namespace

void bind_checkpoint_testing(py::module_& m) {
    // Estimated bytes of the lists the store's database keeps decoded in this process.
    m.def("list_cache_bytes", [](const std::shared_ptr<checkpoint::CheckpointStore>& store) {
        return list_cache_of(store).bytes();
    });
    m.def("list_cache_bound", [] { return checkpoint::ListCache::kDefaultBound; });
}
