// The checkpoint store interface (with the trampoline through which a Python
// subclass serves the engine), the in-memory store and the durable stores.
#include <pybind11/stl.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "checkpoint/bindings.hpp"
#include "module/overrides.hpp"
#include "module/text_arg.hpp"
#include "tovaline/checkpoint/checkpoint_store.hpp"
#include "tovaline/checkpoint/in_memory_checkpoint_store.hpp"
#include "tovaline/postgres/postgres_checkpoint_store.hpp"
#include "tovaline/sqlite/sqlite_checkpoint_store.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

using checkpoint::Checkpoint;
using checkpoint::CheckpointStore;
using checkpoint::InMemoryCheckpointStore;
using checkpoint::PendingWrite;
using postgres::PostgresCheckpointStore;
using sqlite::SqliteCheckpointStore;

namespace {

py::object optional_checkpoint(std::optional<checkpoint::Checkpoint> checkpoint) {
    return checkpoint ? py::cast(std::move(*checkpoint)) : py::none();
}

// None is no checkpoint; a Checkpoint is copied; anything else is the cast error.
std::optional<checkpoint::Checkpoint> optional_record(const py::object& result) {
    if (result.is_none()) return std::nullopt;
    return copy_record<checkpoint::Checkpoint>(result);
}

// What a Python store without one of the required operations does when asked for it.
template <class Result>
auto missing(const char* operation) {
    return [operation]() -> Result {
        throw std::runtime_error(std::string("Tried to call pure virtual function \"CheckpointStore::") + operation +
                                 "\"");
    };
}

// Serves the engine's calls from a Python subclass of CheckpointStore, on
// whatever thread the engine makes them. Holds no reference to its Python
// object: once that object is gone, every call behaves as a missing method.
// Records go to Python as new objects holding copies (a temporary is moved into
// its new object), so the method never holds the caller's own record.
class PyCheckpointStore : public checkpoint::CheckpointStore {
public:
    void save(const checkpoint::Checkpoint& checkpoint) override {
        call_override_or(
            self(), "save", [&](const py::function& save) { save(checkpoint::Checkpoint(checkpoint)); }, missing<void>("save"));
    }

    std::optional<checkpoint::Checkpoint> load_latest(const std::string& thread_id) override {
        return call_override_or(
            self(), "load_latest", [&](const py::function& load) { return optional_record(load(thread_id)); },
            missing<std::optional<checkpoint::Checkpoint>>("load_latest"));
    }

    std::optional<checkpoint::Checkpoint> load_by_id(const std::string& checkpoint_id) override {
        return call_override_or(
            self(), "load_by_id", [&](const py::function& load) { return optional_record(load(checkpoint_id)); },
            missing<std::optional<checkpoint::Checkpoint>>("load_by_id"));
    }

    std::vector<checkpoint::Checkpoint> list(const std::string& thread_id, int limit) override {
        return call_override_or(
            self(), "list", [&](const py::function& list) { return copy_records<checkpoint::Checkpoint>(list(thread_id, limit)); },
            missing<std::vector<checkpoint::Checkpoint>>("list"));
    }

    void delete_thread(const std::string& thread_id) override {
        call_override_or(
            self(), "delete_thread", [&](const py::function& remove) { remove(thread_id); },
            missing<void>("delete_thread"));
    }

    void put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                    const checkpoint::PendingWrite& write) override {
        call_override_or(
            self(), "put_writes",
            [&](const py::function& put) { put(thread_id, parent_checkpoint_id, checkpoint::PendingWrite(write)); },
            [&] { checkpoint::CheckpointStore::put_writes(thread_id, parent_checkpoint_id, write); });
    }

    std::vector<checkpoint::PendingWrite> get_writes(const std::string& thread_id,
                                         const std::string& parent_checkpoint_id) override {
        return call_override_or(
            self(), "get_writes",
            [&](const py::function& get) { return copy_records<checkpoint::PendingWrite>(get(thread_id, parent_checkpoint_id)); },
            [&] { return checkpoint::CheckpointStore::get_writes(thread_id, parent_checkpoint_id); });
    }

    void clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) override {
        call_override_or(
            self(), "clear_writes", [&](const py::function& clear) { clear(thread_id, parent_checkpoint_id); },
            [&] { checkpoint::CheckpointStore::clear_writes(thread_id, parent_checkpoint_id); });
    }

private:
    const checkpoint::CheckpointStore* self() const { return this; }
};

}  // namespace

void bind_checkpoint_stores(py::module_& m) {
    py::class_<checkpoint::CheckpointStore, PyCheckpointStore, std::shared_ptr<checkpoint::CheckpointStore>>(
        m, "CheckpointStore",
        "Abstract checkpoint persistence interface. Construct a concrete subclass like InMemoryCheckpointStore and pass "
        "it to engine.set_checkpoint_store().")
        .def(py::init<>())
        .def("save", &checkpoint::CheckpointStore::save, py::arg("checkpoint"))
        .def(
            "load_latest",
            [](checkpoint::CheckpointStore& self, const std::string& thread_id) { return optional_checkpoint(self.load_latest(thread_id)); },
            py::arg("thread_id"))
        .def(
            "load_by_id",
            [](checkpoint::CheckpointStore& self, const std::string& checkpoint_id) {
                return optional_checkpoint(self.load_by_id(checkpoint_id));
            },
            py::arg("checkpoint_id"))
        .def(
            "list",
            [](checkpoint::CheckpointStore& self, const std::string& thread_id, int limit) {
                if (limit < 0) throw std::invalid_argument("list: limit must be non-negative");
                return self.list(thread_id, limit);
            },
            py::arg("thread_id"), py::arg("limit") = 100)
        .def("delete_thread", &checkpoint::CheckpointStore::delete_thread, py::arg("thread_id"))
        .def("put_writes", &checkpoint::CheckpointStore::put_writes, py::arg("thread_id"), py::arg("parent_checkpoint_id"),
             py::arg("write"))
        .def("get_writes", &checkpoint::CheckpointStore::get_writes, py::arg("thread_id"), py::arg("parent_checkpoint_id"))
        .def("clear_writes", &checkpoint::CheckpointStore::clear_writes, py::arg("thread_id"), py::arg("parent_checkpoint_id"));

    py::class_<checkpoint::InMemoryCheckpointStore, checkpoint::CheckpointStore, std::shared_ptr<checkpoint::InMemoryCheckpointStore>>(
        m, "InMemoryCheckpointStore",
        "Process-lifetime checkpoint store. State survives across runs sharing the same engine + thread_id, but is lost "
        "when the engine is destroyed. Pick PostgresCheckpointStore for durable, multi-process state.")
        .def(py::init<>());

    py::class_<postgres::PostgresCheckpointStore, checkpoint::CheckpointStore, std::shared_ptr<postgres::PostgresCheckpointStore>>(
        m, "PostgresCheckpointStore",
        "Durable, multi-process checkpoint store backed by PostgreSQL (libpq). Its tables follow the widely used "
        "checkpoint-saver schema under the table-name prefix \"tovaline_\", so one database can hold them beside "
        "another saver's tables. The constructor opens a fixed-size connection pool eagerly and runs DDL — credential "
        "or permission errors surface immediately rather than at first save().")
        .def(py::init([](TextArg conn_str, std::size_t pool_size) {
                 return std::make_shared<postgres::PostgresCheckpointStore>(
                     std::move(conn_str).take("PostgresCheckpointStore.conn_str"), pool_size);
             }),
             py::arg("conn_str"), py::arg("pool_size") = 8,
             "conn_str is any libpq connection URI (postgresql://app_user:app_password@db.example.invalid:5432/app).\n"
             "pool_size controls how many libpq backends the store opens; default 8 matches a typical small worker "
             "pool. Set to 1 for embedded / single-thread use to save one PG backend per store.")
        .def_property_readonly("pool_size", &postgres::PostgresCheckpointStore::pool_size,
                               "Number of connections in the pool (set at construction).")
        .def_property_readonly(
            "reconnect_count", &postgres::PostgresCheckpointStore::reconnect_count,
            "Cumulative number of pool slots replaced after a broken-connection detection (a database restart, a "
            "connection pooler's idle timeout, a network blip). Useful as a gauge for a metrics system.");

    py::class_<sqlite::SqliteCheckpointStore, checkpoint::CheckpointStore, std::shared_ptr<sqlite::SqliteCheckpointStore>>(
        m, "SqliteCheckpointStore",
        "Durable, single-file checkpoint store backed by SQLite (libsqlite3). State survives across separate processes "
        "that open the same DB path — a CLI tool can resume a thread_id on the next invocation. Same schema/dedup as "
        "PostgresCheckpointStore under a `tovaline_` prefix; no DB server to provision. The constructor opens the file "
        "(created if missing) and materialises the schema, raising RuntimeError on open or DDL failure rather than at "
        "first save().")
        .def(py::init([](TextArg db_path) {
                 return std::make_shared<sqlite::SqliteCheckpointStore>(std::move(db_path).take("SqliteCheckpointStore.db_path"));
             }),
             py::arg("db_path"),
             "db_path is a filesystem path (created if missing) or ':memory:' for an ephemeral per-process store "
             "(tests). Anything sqlite3_open accepts.")
        .def_property_readonly("blob_count", &sqlite::SqliteCheckpointStore::blob_count,
                               "Number of distinct channel-value blobs currently held. Mirrors InMemory/Postgres "
                               "blob_count() so dedup tests can be written uniformly against the abstract interface.");
}

}  // namespace tovaline::pybind
