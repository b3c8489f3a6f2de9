#include "postgres_schema.hpp"

#include <array>
#include <string>

#include "postgres_transaction.hpp"
#include "tovaline/postgres/connection.hpp"
#include "tovaline/stores/schema_migration.hpp"

namespace tovaline::postgres_schema {
namespace {

constexpr std::array<stores::SchemaMigration, 1> kMigrations{{
    {1, R"sql(
CREATE TABLE tovaline_checkpoints (
    thread_id TEXT NOT NULL,
    checkpoint_ns TEXT NOT NULL DEFAULT '',
    checkpoint_id TEXT NOT NULL,
    parent_checkpoint_id TEXT,
    seq BIGINT GENERATED ALWAYS AS IDENTITY,
    checkpoint JSON NOT NULL,
    metadata JSON NOT NULL DEFAULT '{}',
    PRIMARY KEY (thread_id, checkpoint_ns, checkpoint_id)
);
CREATE INDEX tovaline_checkpoints_thread_seq_idx ON tovaline_checkpoints (thread_id, checkpoint_ns, seq);
CREATE INDEX tovaline_checkpoints_id_idx ON tovaline_checkpoints (checkpoint_id);
CREATE TABLE tovaline_checkpoint_blobs (
    thread_id TEXT NOT NULL,
    checkpoint_ns TEXT NOT NULL DEFAULT '',
    channel TEXT NOT NULL,
    version TEXT NOT NULL,
    type TEXT NOT NULL,
    blob JSON,
    PRIMARY KEY (thread_id, checkpoint_ns, channel, version)
);
CREATE TABLE tovaline_checkpoint_writes (
    thread_id TEXT NOT NULL,
    checkpoint_ns TEXT NOT NULL DEFAULT '',
    checkpoint_id TEXT NOT NULL,
    task_id TEXT NOT NULL,
    idx BIGINT NOT NULL,
    task_path TEXT NOT NULL DEFAULT '',
    type TEXT NOT NULL,
    blob JSON NOT NULL,
    PRIMARY KEY (thread_id, checkpoint_ns, checkpoint_id, task_id, idx)
);
)sql"},
}};

}  // namespace

void migrate(postgres::Connection& connection) {
    postgres::Transaction transaction(connection);
    // One fixed key ("tovaline" in ASCII) shared by every process migrating this database.
    connection.exec_script("SELECT pg_advisory_xact_lock(8390054791617277541)");
    // A role that may use the tables but not create any (its administrator made
    // them) gets through when the schema is current: no DDL is run then.
    int applied = 0;
    if (connection.exec("SELECT to_regclass('tovaline_checkpoint_migrations') IS NOT NULL").text(0, 0) == "t") {
        applied = static_cast<int>(
            connection.exec("SELECT coalesce(max(v), 0) FROM tovaline_checkpoint_migrations").integer(0, 0));
    } else {
        connection.exec_script("CREATE TABLE tovaline_checkpoint_migrations (v INTEGER PRIMARY KEY)");
    }
    stores::apply_missing(applied, kMigrations, "PostgresCheckpointStore", [&](const stores::SchemaMigration& migration) {
        connection.exec_script(migration.sql);
        const std::string version = std::to_string(migration.version);
        connection.exec("INSERT INTO tovaline_checkpoint_migrations (v) VALUES ($1)", {version});
    });
    transaction.commit();
}

}  // namespace tovaline::postgres_schema
