// What only the PostgreSQL store does: an eager pool, reconnection after the
// server drops its sessions, schema set-up racing between processes, and
// connection errors that never show the password.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "postgres/test_cluster.hpp"
#include "checkpoint/store_backend.hpp"
#include "tovaline/postgres/connection.hpp"
#include "tovaline/postgres/postgres_checkpoint_store.hpp"

namespace tovaline::testing {
namespace {

using checkpoint::Checkpoint;
using checkpoint::PendingWrite;
using postgres::PostgresCheckpointStore;


// Counts server sessions connected to this test database, read over an admin connection to the
// cluster.
int sessions_on(const TestDatabase& database) {
    return std::stoi(admin_query(cluster_uri(), "SELECT count(*) FROM pg_stat_activity WHERE datname = '" +
                                                     database.name() + "'"));
}

// Kills every session on the test database except the one running the query. The store's pooled
// connections are then broken without the store knowing.
void terminate_sessions_on(const TestDatabase& database) {
    admin_exec(cluster_uri(), "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
                                  database.name() + "' AND pid <> pg_backend_pid()");
}

// The pool opens eagerly: three sessions already exist right after construction, before any
// operation. A pool size of 0 is refused with std::invalid_argument.
TEST(PostgresCheckpointStore, OpensTheWholePoolAtConstruction) {
    TestDatabase database;
    PostgresCheckpointStore store(database.uri(), 3);
    EXPECT_EQ(store.pool_size(), 3u);
    EXPECT_EQ(sessions_on(database), 3);
    EXPECT_EQ(store.reconnect_count(), 0u);
    EXPECT_THROW(PostgresCheckpointStore(database.uri(), 0), std::invalid_argument);
}

TEST(PostgresCheckpointStore, ReplacesConnectionsTheServerDropped) {
    TestDatabase database;
    PostgresCheckpointStore store(database.uri(), 2);
    store.save(make_checkpoint("t", "before"));
    checkpoint::PendingWrite write;
    write.task_id = "task";
    store.put_writes("t", "before", write);

    // Both pooled connections are now dead. The read must still return the earlier checkpoint and
    // count at least one replacement.
    terminate_sessions_on(database);
    // Each operation finds its connection broken, replaces it and runs once more.
    EXPECT_EQ(store.load_latest("t")->id, "before");
    EXPECT_GE(store.reconnect_count(), 1u);

    terminate_sessions_on(database);
    write.step = 2;
    // Step 2 makes this write a second pending write next to the one from before the cut, not a
    // repeat of it.
    store.put_writes("t", "before", write);
    store.save(make_checkpoint("t", "after"));
    EXPECT_EQ(store.list("t", 10).size(), 2u);
    const auto writes = store.get_writes("t", "before");
    ASSERT_EQ(writes.size(), 2u);
    // The test expects the write made after the reconnect to come second.
    EXPECT_EQ(writes[1].step, 2);
    EXPECT_GE(store.reconnect_count(), 2u);
}

// Eight threads share two connections, each saving ten checkpoints under its own thread id
// "t0"…"t7". Each save is read back at once, and at the end every thread id holds exactly its ten,
// so no operation was lost or crossed over.
TEST(PostgresCheckpointStore, ManyThreadsShareASmallPool) {
    TestDatabase database;
    PostgresCheckpointStore store(database.uri(), 2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 10; ++i) {
                store.save(make_checkpoint("t" + std::to_string(t), std::to_string(t) + "-" + std::to_string(i)));
                // ASSERT inside the thread lambda only leaves the lambda; the totals checked after
                // the joins still catch a loss.
                ASSERT_TRUE(store.load_latest("t" + std::to_string(t)).has_value());
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(store.list("t" + std::to_string(t), 100).size(), 10u);
}

// Six stores construct at once on a fresh database, so they all race to set up the schema. Every
// construction must succeed, and each migration version must be recorded exactly once.
TEST(PostgresCheckpointStore, StoresStartingAtOnceCreateTheSchemaOnce) {
    TestDatabase database;
    std::vector<std::thread> starters;
    std::atomic<int> failures{0};
    for (int i = 0; i < 6; ++i) {
        starters.emplace_back([&] {
            try {
                PostgresCheckpointStore store(database.uri(), 1);
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what();
                ++failures;
            }
        });
    }
    for (std::thread& starter : starters) starter.join();
    EXPECT_EQ(failures, 0);
    // Versions are aggregated in ascending order, so a duplicate or a missing step changes the
    // string.
    EXPECT_EQ(admin_query(database.uri(), "SELECT string_agg(v::text, ',' ORDER BY v) FROM tovaline_checkpoint_migrations"),
              "1,2,3,4,5,6");
}

// A database written by an engine with schema version 1 (keys of the whole
// texts) is brought forward and keeps its checkpoints and pending writes.
TEST(PostgresCheckpointStore, UpgradesAVersionOneDatabase) {
    // Builds the version-1 tables and rows by hand. One checkpoint "old" has a blob for channel
    // "count" and one pending write, so the upgrade runs against data already there.
    TestDatabase database;
    admin_exec(database.uri(), R"sql(
CREATE TABLE tovaline_checkpoint_migrations (v INTEGER PRIMARY KEY);
INSERT INTO tovaline_checkpoint_migrations VALUES (1);
CREATE TABLE tovaline_checkpoints (
    thread_id TEXT NOT NULL, checkpoint_ns TEXT NOT NULL DEFAULT '', checkpoint_id TEXT NOT NULL,
    parent_checkpoint_id TEXT, seq BIGINT GENERATED ALWAYS AS IDENTITY, checkpoint JSON NOT NULL,
    metadata JSON NOT NULL DEFAULT '{}', PRIMARY KEY (thread_id, checkpoint_ns, checkpoint_id));
CREATE INDEX tovaline_checkpoints_thread_seq_idx ON tovaline_checkpoints (thread_id, checkpoint_ns, seq);
CREATE INDEX tovaline_checkpoints_id_idx ON tovaline_checkpoints (checkpoint_id);
CREATE TABLE tovaline_checkpoint_blobs (
    thread_id TEXT NOT NULL, checkpoint_ns TEXT NOT NULL DEFAULT '', channel TEXT NOT NULL, version TEXT NOT NULL,
    type TEXT NOT NULL, blob JSON, PRIMARY KEY (thread_id, checkpoint_ns, channel, version));
CREATE TABLE tovaline_checkpoint_writes (
    thread_id TEXT NOT NULL, checkpoint_ns TEXT NOT NULL DEFAULT '', checkpoint_id TEXT NOT NULL,
    task_id TEXT NOT NULL, idx BIGINT NOT NULL, task_path TEXT NOT NULL DEFAULT '', type TEXT NOT NULL,
    blob JSON NOT NULL, PRIMARY KEY (thread_id, checkpoint_ns, checkpoint_id, task_id, idx));
INSERT INTO tovaline_checkpoints (thread_id, checkpoint_id, checkpoint)
VALUES ('t', 'old', '{"channel_blobs": [["count", "v1"]], "channel_versions": {"count": 1}, "current_node": "n",
                     "next_nodes": [], "interrupt_phase": 0, "barrier_state": {}, "step": 3, "timestamp": 1,
                     "schema_version": 4}');
INSERT INTO tovaline_checkpoint_blobs VALUES ('t', '', 'count', 'v1', 'json', '41');
INSERT INTO tovaline_checkpoint_writes VALUES ('t', '', 'old', 'task', 0, '', 'json', '{"node_name": "n", "writes": [], "step": 3, "timestamp": 1}');
)sql");
    PostgresCheckpointStore store(database.uri(), 1);
    // Construction alone carries the schema forward to version 6.
    EXPECT_EQ(admin_query(database.uri(), "SELECT max(v) FROM tovaline_checkpoint_migrations"), "6");
    const auto old = store.load_latest("t");
    ASSERT_TRUE(old.has_value());
    EXPECT_EQ(old->id, "old");
    EXPECT_EQ(old->step, 3);
    // The channel value comes from the old blob row ('41'), joined back to the checkpoint through
    // its channel_blobs entry.
    EXPECT_EQ(old->channel_values, (json{{"count", 41}}));
    ASSERT_EQ(store.get_writes("t", "old").size(), 1u);
    EXPECT_EQ(store.get_writes("t", "old")[0].node_name, "n");

    // Saving id "old" again must replace the migrated row rather than add one: the list stays at
    // one and the step becomes 4.
    store.save(make_checkpoint("t", "old", 4));  // the old key still identifies the old row
    EXPECT_EQ(store.list("t", 10).size(), 1u);
    EXPECT_EQ(store.load_latest("t")->step, 4);
}

TEST(PostgresCheckpointStore, RefusesASchemaNewerThanItKnows) {
    TestDatabase database;
    { PostgresCheckpointStore store(database.uri(), 1); }
    admin_exec(database.uri(), "INSERT INTO tovaline_checkpoint_migrations (v) VALUES (99)");
    try {
        PostgresCheckpointStore store(database.uri(), 1);
        FAIL() << "a newer schema was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("newer"), std::string::npos) << error.what();
    }
}

TEST(PostgresCheckpointStore, RejectsTextItCannotStoreExactly) {
    TestDatabase database;
    PostgresCheckpointStore store(database.uri(), 1);
    // The id holds an embedded NUL (10 bytes in all). It is refused with std::invalid_argument
    // rather than sent.
    EXPECT_THROW(store.load_latest(std::string("nul\0inside", 10)), std::invalid_argument);
}

// The password must not leak through any message, whatever shape the
// connection string has and whatever libpq makes of it.
TEST(PostgresCheckpointStore, ConnectionErrorsNeverShowThePassword) {
    // The process id keeps the role name distinct between test processes, and the DROP clears one
    // left by an earlier run.
    const std::string role = "tovaline_pw_" + std::to_string(::getpid());
    admin_exec(cluster_uri(), "DROP ROLE IF EXISTS " + role);
    admin_exec(cluster_uri(), "CREATE ROLE " + role + " LOGIN PASSWORD 'the-right-one' IN ROLE tovaline_password_login");
    const std::string secret = "Wr0ng-s3cret-pw";
    const std::string host_port = uri_with_database(cluster_uri(), "postgres").substr(0);
    const std::size_t at = host_port.find('@');
    const std::string server = host_port.substr(at + 1, host_port.rfind('/') - at - 1);  // 127.0.0.1:port
    const std::string host = server.substr(0, server.find(':'));
    const std::string port = server.substr(server.find(':') + 1);

    // The password appears as URI user info, percent-encoded, as a query parameter, as a quoted
    // keyword value, beside an invalid port, and inside an unknown option. Each must be kept out
    // of the error text.
    const std::vector<std::string> bad = {
        "postgresql://" + role + ":" + secret + "@" + server + "/postgres",
        "postgresql://" + role + ":Wr0ng%2Ds3cret%2Dpw@" + server + "/postgres",
        "postgresql://" + role + "@" + server + "/postgres?password=" + secret,
        "host=" + host + " port=" + port + " user=" + role + " password='" + secret + "' dbname=postgres",
        "postgresql://" + role + ":" + secret + "@" + host + ":notaport/postgres",
        "postgresql://" + role + ":" + secret + "@" + server + "/postgres?bogus_option=" + secret,
    };
    for (const std::string& conn_str : bad) {
        try {
            PostgresCheckpointStore store(conn_str, 1);
            ADD_FAILURE() << "connected with a wrong password";
        } catch (const std::runtime_error& error) {
            const std::string message = error.what();
            EXPECT_EQ(message.find(secret), std::string::npos) << message;
            // A fragment of the secret is checked too, so a partly masked password still fails the
            // test.
            EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
            EXPECT_NE(message.find("PostgresCheckpointStore"), std::string::npos) << message;
            // Only the plain URI is sure to reach authentication. The other shapes may fail
            // earlier, for their own reasons.
            if (conn_str == bad.front()) {
                EXPECT_NE(message.find("password authentication failed"), std::string::npos) << message;
            }
        }
    }
    admin_exec(cluster_uri(), "DROP ROLE " + role);
}

TEST(RedactSecrets, RemovesEveryFormOfThePassword) {
    struct Case {
        std::string conn_str;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"postgresql://u:p%40ss@h/db", "auth failed for p@ss and p%40ss"},
        {"postgres://u:pass@h/db?sslmode=disable", "x pass y"},
        {"postgresql://h/db?user=u&password=pass", "pass"},
        {"host=h password = 'two words' user=u", "got two words"},
        {"host=h password=pass user=u", "pass!"},
    };
    for (const Case& c : cases) {
        // Each message holds the password as it appears in its connection string and, for the
        // encoded case, decoded as well ("p%40ss" and "p@ss"). The quoted keyword value "two
        // words" includes its space.
        const std::string redacted = postgres::redact_secrets(c.message, c.conn_str);
        EXPECT_EQ(redacted.find("pass"), std::string::npos) << c.conn_str << " -> " << redacted;
        EXPECT_EQ(redacted.find("p@ss"), std::string::npos) << redacted;
        EXPECT_EQ(redacted.find("two words"), std::string::npos) << redacted;
    }
    // With no password in the connection string, the message comes back unchanged.
    EXPECT_EQ(postgres::redact_secrets("no secret here", "postgresql://u@h/db"), "no secret here");
}

}  // namespace
}  // namespace tovaline::testing

namespace tovaline::testing {
namespace {

// Two stores on one database stand for two machines: a claim of a thread is
// refused to the other store until released, and a save under a claim taken
// over meanwhile writes nothing.
TEST(PostgresThreadClaims, AThreadIsHeldByOneClaimAcrossTheStoresOfADatabase) {
    TestDatabase database;
    // Each store has a pool of one and its own sessions, so a claim can only be seen across them
    // through the database.
    PostgresCheckpointStore first(database.uri(), 1);
    PostgresCheckpointStore second(database.uri(), 1);
    std::shared_ptr<checkpoint::ThreadClaim> claim = taken_claim(first, "t");
    try {
        taken_claim(second, "t");
        ADD_FAILURE() << "a second claim of 't' was taken";
    } catch (const checkpoint::ThreadBusy& busy) {
        // Its owner renewed it just now: it is running, and its turn is tried again soon.
        EXPECT_EQ(busy.owner(), checkpoint::ClaimOwner::running);
        // The refusal carries the owner's state and the retry delay that matches it.
        EXPECT_EQ(busy.retry_after(), std::optional<std::chrono::milliseconds>(checkpoint::kRetryRunning));
    }
    // A claim covers one thread id only: "u" is free on the second store while "t" is held on the
    // first.
    EXPECT_NO_THROW(taken_claim(second, "u")->release());

    claim->release();
    // Releasing deletes the claim row, which is why the second store can take "t" afterwards.
    EXPECT_EQ(admin_query(database.uri(), "SELECT count(*) FROM tovaline_thread_claims WHERE thread_id = 't'"), "0");
    EXPECT_NO_THROW(taken_claim(second, "t")->release());
}

TEST(PostgresThreadClaims, ASaveUnderAClaimTakenOverWritesNothing) {
    TestDatabase database;
    PostgresCheckpointStore store(database.uri(), 1);
    std::shared_ptr<checkpoint::ThreadClaim> claim = store.claim_thread("t");
    store.save_in_run(make_checkpoint("t", "before", 1), {}, claim.get());
    // Rewriting the owner column takes the claim over behind the store's back. The next save and
    // pending write under the old claim must both fail as a lost claim.
    admin_exec(database.uri(), "UPDATE tovaline_thread_claims SET owner = 'another machine'");
    EXPECT_TRUE(fails_as_claim_lost([&] { store.save_in_run(make_checkpoint("t", "after", 2), {}, claim.get()); }));
    EXPECT_TRUE(fails_as_claim_lost([&] { store.put_writes_in_run("t", "before", PendingWrite{}, claim.get()); }));
    ASSERT_EQ(store.list("t", 10).size(), 1u);
    EXPECT_EQ(store.list("t", 10).front().id, "before");
    // Neither the checkpoint "after" nor the pending write reached the tables.
    EXPECT_TRUE(store.get_writes("t", "before").empty());
}

}  // namespace
}  // namespace tovaline::testing

namespace tovaline::testing {
namespace {

// Opens a fresh connection and reads one server setting as text, so it shows what the connection
// set at session start.
std::string session_setting(const std::string& uri, const std::string& name) {
    postgres::Connection connection(uri, "TestConnection");
    return connection.exec("SELECT current_setting($1)", {name}).text(0, 0);
}

// Appends an options parameter, with '?' or '&' depending on whether the URI already has a query.
std::string with_options(const std::string& uri, const std::string& options) {
    return uri + (uri.find('?') == std::string::npos ? "?" : "&") + "options=" + options;
}

// A frozen or cut-off owner inside a save holds the thread's lock no longer than its lease.
TEST(PostgresConnection, EndsASessionIdleInATransactionAfterTheLeaseUnlessTheStringSaysOtherwise) {
    TestDatabase database;
    // With no options of its own, a connection gets a 15 s idle-in-transaction timeout.
    EXPECT_EQ(session_setting(database.uri(), "idle_in_transaction_session_timeout"), "15s");
    // The caller's own options keep working beside the default, and may replace it.
    const std::string own = with_options(database.uri(), "-c%20statement_timeout%3D7s");
    EXPECT_EQ(session_setting(own, "statement_timeout"), "7s");
    EXPECT_EQ(session_setting(own, "idle_in_transaction_session_timeout"), "15s");
    // A timeout the caller sets replaces the default: 3s here.
    EXPECT_EQ(session_setting(with_options(database.uri(), "-c%20idle_in_transaction_session_timeout%3D3s"),
                              "idle_in_transaction_session_timeout"),
              "3s");
}

TEST(PostgresConnection, EveryConnectionOfAStoreHoldsItsSessionLock) {
    TestDatabase database;
    PostgresCheckpointStore store(database.uri(), 3);
    // pg_locks shows the whole cluster's: only this database's are the store's.
    const std::string held = "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND classid = 1953918064"
                             " AND objsubid = 2 AND mode = 'ShareLock' AND granted"
                             " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())";
    // One lock per pooled connection: three for a pool of three.
    EXPECT_EQ(admin_query(database.uri(), held), "3");
    terminate_sessions_on(database);
    store.save(make_checkpoint("t", "after a restart"));  // its connection is replaced, and holds the lock again
    // Only the connection the save used is replaced, so at least one lock is held again, not
    // necessarily three.
    EXPECT_GE(std::stoi(admin_query(database.uri(), held)), 1);
}

}  // namespace
}  // namespace tovaline::testing
