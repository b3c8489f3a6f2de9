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
constexpr std::array<checkpoint::SchemaMigration, 6> kMigrations{{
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
    // 64-bit keys for a thread's lock (two thread ids whose 32-bit keys met
    // made an idle thread look busy), and an owner judged gone only on proof:
    // no session holds its key, in the server incarnation that last renewed
    // the claim. An incarnation is the server's start, its timeline (moved by
    // a promotion) and when its shared statistics were last reset (crash
    // recovery resets them; a restart keeps them, but moves the start): every
    // session ends with a change of any of them, so a session lock missing
    // since then proves nothing. What the role may not read gives no
    // incarnation, and no proof: the lease decides.
    {6, R"sql(
ALTER TABLE tovaline_thread_claims ADD COLUMN incarnation TEXT;
CREATE FUNCTION tovaline_thread_key(thread TEXT) RETURNS BIGINT LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
    AS $$SELECT pg_catalog.hashtextextended(thread, 1953918068)$$;
CREATE FUNCTION tovaline_incarnation() RETURNS TEXT LANGUAGE plpgsql STABLE AS $$
BEGIN
    RETURN extract(epoch FROM pg_catalog.pg_postmaster_start_time())::text || ' ' ||
           pg_catalog.substr(pg_catalog.pg_walfile_name(pg_catalog.pg_current_wal_lsn()), 1, 8) || ' ' ||
           (SELECT extract(epoch FROM s.stats_reset) FROM pg_catalog.pg_stat_bgwriter s)::text;
EXCEPTION WHEN insufficient_privilege THEN
    RETURN NULL;
END $$;
CREATE FUNCTION tovaline_holder_gone(holder INTEGER, renewed_in TEXT) RETURNS BOOLEAN LANGUAGE plpgsql STABLE AS $$
BEGIN
    IF holder IS NULL OR renewed_in IS NULL OR renewed_in IS DISTINCT FROM tovaline_incarnation() THEN
        RETURN false;
    END IF;
    RETURN NOT EXISTS (
        SELECT 1 FROM pg_catalog.pg_locks l
         WHERE l.locktype = 'advisory' AND l.classid = 1953918064 AND l.objid = holder::oid AND l.objsubid = 2
           AND l.granted);
EXCEPTION WHEN insufficient_privilege THEN
    RETURN false;
END $$;
-- Whether claimant `claimant` may take the row `held`: its own, handed over
-- by its store, lapsed, or held by a holder that is gone. Never NULL (no
-- handed-over claim is NULL): a caller's NOT must mean "held".
CREATE FUNCTION tovaline_claim_open(held tovaline_thread_claims, claimant TEXT, handed_over TEXT)
    RETURNS BOOLEAN LANGUAGE sql STABLE
    AS $$SELECT held.owner = claimant OR held.owner IS NOT DISTINCT FROM handed_over
              OR held.expires_at <= pg_catalog.clock_timestamp()
              OR tovaline_holder_gone(held.holder, held.incarnation)$$;
-- A claimant only tries the thread's lock: a writer holding it under a live
-- claim (a turn is alive) refuses it at once; otherwise the lock is held for
-- one statement (a direct write, an outside transaction) or by a save whose
-- claim is not live any more, and it waits for it, then decides. Returns
-- whether it took the row and, when not, the refusing claim's milliseconds
-- to its lease's end and since its last renewal (NULL: the row went meanwhile).
CREATE FUNCTION tovaline_take_claim(thread TEXT, claimant TEXT, lease INTERVAL, claimant_holder INTEGER,
                                    handed_over TEXT, OUT taken BOOLEAN, OUT lease_left_ms BIGINT,
                                    OUT since_renewal_ms BIGINT) LANGUAGE plpgsql VOLATILE AS $$
DECLARE
    held tovaline_thread_claims;
BEGIN
    IF NOT pg_catalog.pg_try_advisory_xact_lock(tovaline_thread_key(thread)) THEN
        SELECT * INTO held FROM tovaline_thread_claims c WHERE tovaline_key(c.thread_id) = tovaline_key(thread);
        IF FOUND AND NOT tovaline_claim_open(held, claimant, handed_over) THEN
            taken := false;
        ELSE
            PERFORM pg_catalog.pg_advisory_xact_lock(tovaline_thread_key(thread));
        END IF;
    END IF;
    IF taken IS NULL THEN
        INSERT INTO tovaline_thread_claims AS c (thread_id, owner, expires_at, renewed_at, holder, incarnation)
        VALUES (thread, claimant, pg_catalog.clock_timestamp() + lease, pg_catalog.clock_timestamp(), claimant_holder,
                tovaline_incarnation())
        -- Counted from the write: the row's lock may have been waited for since EXCLUDED was made.
        ON CONFLICT (tovaline_key(thread_id)) DO UPDATE
           SET owner = EXCLUDED.owner, holder = EXCLUDED.holder, expires_at = pg_catalog.clock_timestamp() + lease,
               renewed_at = pg_catalog.clock_timestamp(), incarnation = EXCLUDED.incarnation
         WHERE tovaline_claim_open(c, claimant, handed_over);
        taken := FOUND;
    END IF;
    IF NOT taken THEN
        SELECT (extract(epoch FROM c.expires_at - pg_catalog.clock_timestamp()) * 1000)::bigint,
               (extract(epoch FROM pg_catalog.clock_timestamp() - c.renewed_at) * 1000)::bigint
          INTO lease_left_ms, since_renewal_ms
          FROM tovaline_thread_claims c WHERE tovaline_key(c.thread_id) = tovaline_key(thread);
    END IF;
END $$;
-- A run's writer of `thread` under the claim of `claim_thread` (a nested
-- run's is its parent's). It holds the parent thread's lock too, shared, so
-- no takeover of that thread commits between its check and its commit.
DROP FUNCTION tovaline_hold_thread(TEXT, TEXT);
CREATE FUNCTION tovaline_hold_thread(thread TEXT, claim_thread TEXT, claim_owner TEXT, stored_checkpoint TEXT)
    RETURNS BOOLEAN LANGUAGE plpgsql VOLATILE AS $$
DECLARE
    holding TEXT;
BEGIN
    IF claim_owner IS NOT NULL AND tovaline_key(claim_thread) <> tovaline_key(thread) THEN
        PERFORM pg_catalog.pg_advisory_xact_lock_shared(tovaline_thread_key(claim_thread));
    END IF;
    PERFORM pg_catalog.pg_advisory_xact_lock(tovaline_thread_key(thread));
    IF stored_checkpoint IS NOT NULL AND EXISTS (
        SELECT 1 FROM tovaline_checkpoints c
         WHERE tovaline_key(c.checkpoint_id) = tovaline_key(stored_checkpoint) AND c.thread_id = thread
           AND c.checkpoint_ns = '') THEN
        -- The first attempt of a final save committed: its claim ended with it.
        DELETE FROM tovaline_thread_claims c
         WHERE tovaline_key(c.thread_id) = tovaline_key(claim_thread) AND c.owner = claim_owner;
        RETURN false;
    END IF;
    IF claim_owner IS NULL THEN
        RETURN true;
    END IF;
    SELECT c.owner INTO holding FROM tovaline_thread_claims c WHERE tovaline_key(c.thread_id) = tovaline_key(claim_thread);
    IF NOT FOUND THEN
        RAISE EXCEPTION 'the thread has no claim' USING ERRCODE = 'TVL01';
    END IF;
    IF holding <> claim_owner THEN
        RAISE EXCEPTION 'another run holds the thread' USING ERRCODE = 'TVL02';
    END IF;
    RETURN true;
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
