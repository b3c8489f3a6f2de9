#include "postgres_schema.hpp"

#include <array>
#include <string>

#include "postgres_locks.hpp"
#include "postgres_transaction.hpp"
#include "tovaline/postgres/connection.hpp"
#include "tovaline/checkpoint/schema_migration.hpp"

namespace tovaline::postgres_schema {
namespace {

// Version 2: a B-tree entry holds at most about 2.7 kB, so ids and names of
// any length are indexed by their SHA-256 digest (tovaline_key) and kept whole
// in their columns; queries match the digests. tovaline_key digests the text's
// bytes: the escape decoding with every backslash doubled gives them back
// exactly, and unlike convert_to it is immutable, so the function is inlined
// into statements and index definitions instead of being called per row.
constexpr std::array<checkpoint::SchemaMigration, 5> kMigrations{{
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
    {2, R"sql(
CREATE FUNCTION tovaline_key(value TEXT) RETURNS BYTEA LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
    AS $$SELECT pg_catalog.sha256(pg_catalog.decode(pg_catalog.replace(value, E'\\', E'\\\\'), 'escape'))$$;
ALTER TABLE tovaline_checkpoints DROP CONSTRAINT tovaline_checkpoints_pkey;
DROP INDEX tovaline_checkpoints_thread_seq_idx;
DROP INDEX tovaline_checkpoints_id_idx;
CREATE UNIQUE INDEX tovaline_checkpoints_key_idx
    ON tovaline_checkpoints (tovaline_key(thread_id), tovaline_key(checkpoint_ns), tovaline_key(checkpoint_id));
CREATE INDEX tovaline_checkpoints_thread_seq_idx
    ON tovaline_checkpoints (tovaline_key(thread_id), tovaline_key(checkpoint_ns), seq);
CREATE INDEX tovaline_checkpoints_id_idx ON tovaline_checkpoints (tovaline_key(checkpoint_id));
ALTER TABLE tovaline_checkpoint_blobs DROP CONSTRAINT tovaline_checkpoint_blobs_pkey;
CREATE UNIQUE INDEX tovaline_checkpoint_blobs_key_idx
    ON tovaline_checkpoint_blobs (tovaline_key(thread_id), tovaline_key(checkpoint_ns), tovaline_key(channel), version);
ALTER TABLE tovaline_checkpoint_writes DROP CONSTRAINT tovaline_checkpoint_writes_pkey;
CREATE UNIQUE INDEX tovaline_checkpoint_writes_key_idx
    ON tovaline_checkpoint_writes (tovaline_key(thread_id), tovaline_key(checkpoint_ns), tovaline_key(checkpoint_id),
                                   tovaline_key(task_id), idx);
)sql"},
    // One turn of a thread at a time across every process and machine: the
    // claim a running turn holds on its thread, with its owner's token and
    // when it lapses (by the server's clock) unless renewed.
    {3, R"sql(
CREATE TABLE tovaline_thread_claims (
    thread_id TEXT NOT NULL,
    owner TEXT NOT NULL,
    expires_at TIMESTAMPTZ NOT NULL
);
CREATE UNIQUE INDEX tovaline_thread_claims_key_idx ON tovaline_thread_claims (tovaline_key(thread_id));
)sql"},
    // Lists that grow are stored as the segments each save added (docs/stores.md,
    // "Lists that grow"); a lineage's segments are one range of the key index.
    {4, R"sql(
CREATE TABLE tovaline_checkpoint_segments (
    thread_id TEXT NOT NULL,
    checkpoint_ns TEXT NOT NULL DEFAULT '',
    channel TEXT NOT NULL,
    lineage TEXT NOT NULL,
    start BIGINT NOT NULL,
    stop BIGINT NOT NULL,
    type TEXT NOT NULL,
    blob JSON NOT NULL
);
CREATE UNIQUE INDEX tovaline_checkpoint_segments_key_idx
    ON tovaline_checkpoint_segments (tovaline_key(thread_id), tovaline_key(checkpoint_ns), tovaline_key(channel),
                                     tovaline_key(lineage), start);
)sql"},
    // Who holds a claim (the key of the session lock its store holds on every
    // connection: a claimant sees at once that no session holds it any more)
    // and when it was last renewed (a restart of the server ends every
    // session, so only a claim renewed since then is judged by its holder).
    // tovaline_hold_thread: a writer of a thread takes the thread's lock and,
    // for a run that holds a claim, checks it in one statement. Its query
    // reads the claim after the lock is granted (a volatile function's query
    // takes its own snapshot), so a takeover committed while the writer
    // waited is seen; a claim not held fails the statement (TVL01), which
    // skips whatever the writer sent after it in the same exchange.
    {5, R"sql(
ALTER TABLE tovaline_thread_claims
    ADD COLUMN holder INTEGER,
    ADD COLUMN renewed_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp();
CREATE FUNCTION tovaline_hold_thread(thread TEXT, claim_owner TEXT) RETURNS void LANGUAGE plpgsql VOLATILE AS $$
BEGIN
    PERFORM pg_catalog.pg_advisory_xact_lock(1953918068, pg_catalog.hashtext(thread));
    IF claim_owner IS NOT NULL AND NOT EXISTS (
        SELECT 1 FROM tovaline_thread_claims c
         WHERE tovaline_key(c.thread_id) = tovaline_key(thread) AND c.owner = claim_owner) THEN
        RAISE EXCEPTION 'the claim is no longer held' USING ERRCODE = 'TVL01';
    END IF;
END $$;
)sql"},
}};

}  // namespace

void migrate(postgres::Connection& connection) {
    postgres::Transaction transaction(connection);
    // One fixed key shared by every process migrating this database, in the
    // store's own key space (postgres_locks.hpp).
    connection.exec_script(postgres::kLockSchema);
    // A role that may use the tables but not create any (its administrator made
    // them) gets through when the schema is current: no DDL is run then.
    int applied = 0;
    if (connection.exec("SELECT to_regclass('tovaline_checkpoint_migrations') IS NOT NULL").text(0, 0) == "t") {
        applied = static_cast<int>(
            connection.exec("SELECT coalesce(max(v), 0) FROM tovaline_checkpoint_migrations").integer(0, 0));
    } else {
        connection.exec_script("CREATE TABLE tovaline_checkpoint_migrations (v INTEGER PRIMARY KEY)");
    }
    checkpoint::apply_missing(applied, kMigrations, "PostgresCheckpointStore", [&](const checkpoint::SchemaMigration& migration) {
        connection.exec_script(migration.sql);
        const std::string version = std::to_string(migration.version);
        connection.exec("INSERT INTO tovaline_checkpoint_migrations (v) VALUES ($1)", {version});
    });
    transaction.commit();
}

}  // namespace tovaline::postgres_schema
