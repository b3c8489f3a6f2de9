// The PostgreSQL checkpoint store.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>

#include "module/initialisers.hpp"
#include "module/text_arg.hpp"
#include "tovaline/postgres/postgres_checkpoint_store.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

void init_postgres(py::module_& m) {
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
}

}  // namespace tovaline::pybind
