// The SQLite checkpoint store.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>

#include "module/initialisers.hpp"
#include "module/store_calls.hpp"
#include "module/text_arg.hpp"
#include "tovaline/sqlite/sqlite_checkpoint_store.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

void init_sqlite(py::module_& m) {
    // The store is held by shared_ptr and declared with CheckpointStore as its base. It can
    // therefore be passed wherever a CheckpointStore is expected, and engine objects can share it.
    py::class_<sqlite::SQLiteCheckpointStore, checkpoint::CheckpointStore, std::shared_ptr<sqlite::SQLiteCheckpointStore>>(
        m, "SqliteCheckpointStore",
        "Durable, single-file checkpoint store backed by SQLite (libsqlite3). State survives across separate processes "
        "that open the same DB path — a CLI tool can resume a thread_id on the next invocation. Same schema/dedup as "
        "PostgresCheckpointStore under a `tovaline_` prefix; no DB server to provision. The constructor opens the file "
        "(created if missing) and materialises the schema, raising RuntimeError on open or DDL failure rather than at "
        "first save().")
        .def(py::init([](TextArg db_path) {
                 // The TextArg is taken with the qualified argument name. The constructor opens
                 // the database and creates the schema immediately, so a bad path raises here,
                 // inside the Python constructor call.
                 return std::make_shared<sqlite::SQLiteCheckpointStore>(std::move(db_path).take("SqliteCheckpointStore.db_path"));
             }),
             py::arg("db_path"),
             "db_path is a filesystem path (created if missing) or ':memory:' for an ephemeral per-process store "
             "(tests). Anything sqlite3_open accepts.")
        .def_property_readonly(
            "blob_count",
            [](sqlite::SQLiteCheckpointStore& self) { return call_store([&self] { return self.blob_count(); }); },
            "Rows holding channel values, all threads: each distinct whole value once, and each segment of a list "
            "stored as the elements a save added (docs/stores.md, 'Lists that grow').");
}

}  // namespace tovaline::pybind
