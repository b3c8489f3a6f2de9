#include "sqlite_schema.hpp"

#include <array>

#include "tovaline/sqlite/schema_migration.hpp"

namespace tovaline::sqlite_schema {
namespace {

constexpr std::array<checkpoint::SchemaMigration, 1> kMigrations{{
    {1, R"sql(
CREATE TABLE tovaline_checkpoints (
    thread_id TEXT NOT NULL,
    checkpoint_ns TEXT NOT NULL DEFAULT '',
    checkpoint_id TEXT NOT NULL,
    parent_checkpoint_id TEXT,
    seq INTEGER NOT NULL,
    checkpoint TEXT NOT NULL,
    metadata TEXT NOT NULL DEFAULT '{}',
    PRIMARY KEY (thread_id, checkpoint_ns, checkpoint_id)
);
CREATE UNIQUE INDEX tovaline_checkpoints_seq_idx ON tovaline_checkpoints (seq);
CREATE INDEX tovaline_checkpoints_thread_seq_idx ON tovaline_checkpoints (thread_id, checkpoint_ns, seq);
CREATE INDEX tovaline_checkpoints_id_idx ON tovaline_checkpoints (checkpoint_id);
CREATE TABLE tovaline_checkpoint_blobs (
    thread_id TEXT NOT NULL,
    checkpoint_ns TEXT NOT NULL DEFAULT '',
    channel TEXT NOT NULL,
    version TEXT NOT NULL,
    type TEXT NOT NULL,
    blob TEXT,
    PRIMARY KEY (thread_id, checkpoint_ns, channel, version)
);
CREATE TABLE tovaline_checkpoint_writes (
    thread_id TEXT NOT NULL,
    checkpoint_ns TEXT NOT NULL DEFAULT '',
    checkpoint_id TEXT NOT NULL,
    task_id TEXT NOT NULL,
    idx INTEGER NOT NULL,
    task_path TEXT NOT NULL DEFAULT '',
    type TEXT NOT NULL,
    blob TEXT NOT NULL,
    PRIMARY KEY (thread_id, checkpoint_ns, checkpoint_id, task_id, idx)
);
)sql"},
}};

}  // namespace

void migrate(sqlite::Database& db) {
    sqlite::migrate_schema(db, "tovaline_checkpoint_migrations", kMigrations, "SqliteCheckpointStore");
}

}  // namespace tovaline::sqlite_schema
