// A PostgreSQL store behind a connection pooler in transaction mode: its
// connections know the pooler is there, leave nothing in the server sessions
// the pooler shares with other clients, name no holder in their claims (a
// session proves nothing there: the lease decides), and still bound a writing
// transaction left idle. The pooler is a real PgBouncer (skipped without it).

#include <gtest/gtest.h>

#include <thread>

#include "checkpoint/store_backend.hpp"
#include "postgres/test_cluster.hpp"
#include "postgres/test_pooler.hpp"
#include "tovaline/postgres/claim_lease.hpp"
#include "tovaline/postgres/connection.hpp"
#include "tovaline/postgres/postgres_checkpoint_store.hpp"

namespace tovaline::testing {
namespace {

class PostgresBehindAPooler : public ::testing::Test {
protected:
    void SetUp() override {
        const std::optional<std::string> uri = pooled_uri(database.name());
        if (!uri) GTEST_SKIP() << "pgbouncer is not installed";
        pooled = *uri;
    }

    TestDatabase database;
    std::string pooled;  // the database, through the pooler
};

TEST_F(PostgresBehindAPooler, AConnectionTellsAPoolerFromTheServer) {
    EXPECT_FALSE(postgres::Connection(database.uri(), "direct").pooled());
    EXPECT_TRUE(postgres::Connection(pooled, "pooled").pooled());
}

TEST_F(PostgresBehindAPooler, AStoreLeavesNothingInTheSessionsThePoolerShares) {
    postgres::PostgresCheckpointStore store(pooled, 3);
    store.save(make_checkpoint("t", "first"));
    const std::shared_ptr<checkpoint::ThreadClaim> claim = taken_claim(store, "t");
    // Its claim names no holder: no session of the store's can show whether it lives.
    EXPECT_EQ(admin_query(database.uri(), "SELECT coalesce(holder::text, 'none') FROM tovaline_thread_claims"), "none");
    claim->release();

    // The pooler keeps one server session per database: the next client is handed the store's.
    EXPECT_EQ(admin_query(pooled, "SELECT current_setting('idle_in_transaction_session_timeout')"), "0");
    EXPECT_EQ(admin_query(pooled, "SELECT count(*) FROM pg_prepared_statements"), "0");
    EXPECT_EQ(admin_query(database.uri(),
                          "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND classid = 1953918064"
                          " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())"),
              "0");
}

// A frozen writer behind a pooler holds the thread's lock no longer than its
// lease either: the bound rides in the transaction, which the pooler keeps.
TEST_F(PostgresBehindAPooler, AWritingTransactionLeftIdleIsEndedAfterTheLease) {
    postgres::Connection writer(pooled, "writer");
    writer.begin_with_next_statement("BEGIN", false);
    writer.exec("SELECT 1");
    std::this_thread::sleep_for(postgres::kClaimLease + std::chrono::seconds(2));
    EXPECT_THROW(writer.exec("SELECT 1"), std::runtime_error);
    // The session the pooler opens next carries no bound of the store's.
    EXPECT_EQ(admin_query(pooled, "SELECT current_setting('idle_in_transaction_session_timeout')"), "0");
}

}  // namespace
}  // namespace tovaline::testing
