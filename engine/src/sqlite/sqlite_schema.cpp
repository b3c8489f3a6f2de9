#include "sqlite_schema.hpp"

#include <array>

#include "tovaline/sqlite/schema_migration.hpp"

namespace tovaline::sqlite_schema {
namespace {

constexpr std::array<checkpoint::SchemaMigration, 7> kMigrations{{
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
    // Fewer pages written per save. A checkpoint's save order becomes the row id,
    // so its table needs no index of its own; one unique index leading with the
    // checkpoint id keeps ids unique per thread and finds a checkpoint by id; the
    // thread index lists a thread in save order (the row id ends each entry).
    // Channel values and pending writes live in their key's b-tree alone
    // (WITHOUT ROWID), so a row costs one b-tree, not a table and its key index.
    {2, R"sql(
DROP INDEX tovaline_checkpoints_seq_idx;
DROP INDEX tovaline_checkpoints_thread_seq_idx;
DROP INDEX tovaline_checkpoints_id_idx;
ALTER TABLE tovaline_checkpoints RENAME TO tovaline_checkpoints_v1;
CREATE TABLE tovaline_checkpoints (
    seq INTEGER PRIMARY KEY,
    thread_id TEXT NOT NULL,
    checkpoint_ns TEXT NOT NULL DEFAULT '',
    checkpoint_id TEXT NOT NULL,
    parent_checkpoint_id TEXT,
    checkpoint TEXT NOT NULL,
    metadata TEXT NOT NULL DEFAULT '{}',
    UNIQUE (checkpoint_id, thread_id, checkpoint_ns)
);
CREATE INDEX tovaline_checkpoints_thread_idx ON tovaline_checkpoints (thread_id, checkpoint_ns);
INSERT INTO tovaline_checkpoints
    (seq, thread_id, checkpoint_ns, checkpoint_id, parent_checkpoint_id, checkpoint, metadata)
    SELECT seq, thread_id, checkpoint_ns, checkpoint_id, parent_checkpoint_id, checkpoint, metadata
    FROM tovaline_checkpoints_v1;
DROP TABLE tovaline_checkpoints_v1;
ALTER TABLE tovaline_checkpoint_blobs RENAME TO tovaline_checkpoint_blobs_v1;
CREATE TABLE tovaline_checkpoint_blobs (
    thread_id TEXT NOT NULL,
    checkpoint_ns TEXT NOT NULL DEFAULT '',
    channel TEXT NOT NULL,
    version TEXT NOT NULL,
    type TEXT NOT NULL,
    blob TEXT,
    PRIMARY KEY (thread_id, checkpoint_ns, channel, version)
) WITHOUT ROWID;
INSERT INTO tovaline_checkpoint_blobs SELECT thread_id, checkpoint_ns, channel, version, type, blob
    FROM tovaline_checkpoint_blobs_v1;
DROP TABLE tovaline_checkpoint_blobs_v1;
ALTER TABLE tovaline_checkpoint_writes RENAME TO tovaline_checkpoint_writes_v1;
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
) WITHOUT ROWID;
INSERT INTO tovaline_checkpoint_writes
    SELECT thread_id, checkpoint_ns, checkpoint_id, task_id, idx, task_path, type, blob
    FROM tovaline_checkpoint_writes_v1;
DROP TABLE tovaline_checkpoint_writes_v1;
)sql"},
    // Channel values move to a table of their own rows, found by a unique
    // index on their key. In a b-tree keyed by its rows (as version 2 kept
    // them), every comparison with a row that spills onto overflow pages reads
    // that whole row: each probe near a large value (looking one up, checking
    // it is still there, inserting beside it) cost a read of megabytes. The
    // index holds the keys alone. The rows are copied unchanged.
    {3, R"sql(
ALTER TABLE tovaline_checkpoint_blobs RENAME TO tovaline_checkpoint_blobs_v2;
CREATE TABLE tovaline_checkpoint_blobs (
    thread_id TEXT NOT NULL,
    checkpoint_ns TEXT NOT NULL DEFAULT '',
    channel TEXT NOT NULL,
    version TEXT NOT NULL,
    type TEXT NOT NULL,
    blob TEXT
);
CREATE UNIQUE INDEX tovaline_checkpoint_blobs_key ON tovaline_checkpoint_blobs (thread_id, checkpoint_ns, channel, version);
INSERT INTO tovaline_checkpoint_blobs (thread_id, checkpoint_ns, channel, version, type, blob)
    SELECT thread_id, checkpoint_ns, channel, version, type, blob FROM tovaline_checkpoint_blobs_v2;
DROP TABLE tovaline_checkpoint_blobs_v2;
)sql"},
    // One turn of a thread at a time across the processes that share the
    // file: the claim a running turn holds on its thread, with its owner's
    // token and when it lapses (Unix milliseconds) unless renewed.
    {4, R"sql(
CREATE TABLE tovaline_thread_claims (
    thread_id TEXT PRIMARY KEY,
    owner TEXT NOT NULL,
    expires_at INTEGER NOT NULL
) WITHOUT ROWID;
)sql"},
    // Lists that grow are stored as the segments each save added (docs/stores.md,
    // "Lists that grow"), each in parts of under a kilobyte: the parts stay in
    // their key's b-tree (a row that small never spills onto overflow pages,
    // so a key comparison never reads a large value) and fill its pages, where
    // rows of a few kilobytes would leave up to half of each page empty.
    {5, R"sql(
CREATE TABLE tovaline_checkpoint_segments (
    thread_id TEXT NOT NULL,
    checkpoint_ns TEXT NOT NULL DEFAULT '',
    channel TEXT NOT NULL,
    lineage TEXT NOT NULL,
    start INTEGER NOT NULL,
    part INTEGER NOT NULL,
    stop INTEGER NOT NULL,
    type TEXT NOT NULL,
    blob TEXT NOT NULL,
    PRIMARY KEY (thread_id, checkpoint_ns, channel, lineage, start, part)
) WITHOUT ROWID;
)sql"},
    // Who holds each claim (docs/stores.md, "Seeing that an owner died"): a
    // claimant that finds its holder's process gone takes the thread at once
    // instead of waiting for the lease. Rows written before have none and
    // lapse with their lease.
    {6, R"sql(
ALTER TABLE tovaline_thread_claims ADD COLUMN holder TEXT;
)sql"},
    // Leases counted on the boot-time clock, which no step of the system
    // clock moves (docs/stores.md, "How a claim works"): when it ends in
    // milliseconds since the boot named beside it. expires_at stays the
    // system clock's, the one reading that compares across boots: a row of
    // another boot, or written before, is judged by it.
    {7, R"sql(
ALTER TABLE tovaline_thread_claims ADD COLUMN lease_boot TEXT;
ALTER TABLE tovaline_thread_claims ADD COLUMN lease_ends INTEGER;
)sql"},
}};

}  // namespace

void migrate(sqlite::Database& db) {
    sqlite::migrate_schema(db, "tovaline_checkpoint_migrations", kMigrations, "SqliteCheckpointStore");
}

}  // namespace tovaline::sqlite_schema
