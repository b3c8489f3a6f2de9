// A PostgreSQL store's claims and the waits around them: a resume takes its
// claim and loads in one exchange, a keeper call gives up once the leases it
// serves have ended, and a run thread waiting for a busy pool says it blocks.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "checkpoint/store_backend.hpp"
#include "eventually.hpp"
#include "postgres/test_cluster.hpp"
#include "tovaline/core/blocking_region.hpp"
#include "tovaline/postgres/claim_lease.hpp"
#include "tovaline/postgres/connection.hpp"
#include "tovaline/postgres/postgres_checkpoint_store.hpp"

namespace tovaline::testing {
namespace {

using checkpoint::ThreadBusy;
using checkpoint::ThreadClaim;
using postgres::PostgresCheckpointStore;
using Clock = std::chrono::steady_clock;

// A session of another process holding a lock from the statement `sql` on, in
// a transaction left open until the session is dropped.
class HeldLock {
public:
    HeldLock(const std::string& uri, const std::string& sql) : conn_(PQconnectdb(uri.c_str())) {
        if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_));
        run("BEGIN");
        run(sql);
    }
    ~HeldLock() { PQfinish(conn_); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    void run(const std::string& sql) {
        PGresult* result = PQexec(conn_, sql.c_str());
        const ExecStatusType status = PQresultStatus(result);
        PQclear(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw std::runtime_error(PQerrorMessage(conn_));
    }
    PGconn* conn_;
};

std::string claim_owner(const TestDatabase& database, const std::string& thread_id) {
    return admin_query(database.uri(), "SELECT owner FROM tovaline_thread_claims WHERE thread_id = '" + thread_id + "'");
}

// Sessions of the database waiting for a lock since at least `seconds` ago.
int waiting_for_a_lock(const TestDatabase& database, int seconds) {
    return std::stoi(admin_query(
        database.uri(), "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                        " AND wait_event_type = 'Lock' AND clock_timestamp() - query_start > interval '" +
                            std::to_string(seconds) + " seconds'"));
}

// Ends the sessions of the stores on the database, but for those of the store
// that holds a claim: as a network cut between one machine and the server would.
void cut_sessions_but_the_claim_holders(const TestDatabase& database) {
    admin_exec(database.uri(), R"sql(
SELECT pg_terminate_backend(a.pid) FROM pg_stat_activity a
 WHERE a.datname = current_database() AND a.application_name = 'tovaline'
   AND NOT EXISTS (SELECT 1 FROM pg_locks l JOIN tovaline_thread_claims c ON l.objid = c.holder::oid
                    WHERE l.pid = a.pid AND l.locktype = 'advisory' AND l.classid = 1953918064))sql");
}

// How the thread's row stands when a resume comes: whose claim refuses it and whose the resume takes.
struct ResumeCase {
    const char* name;
    const char* row;  // the claims row, inserted as SQL; "" for none
    bool taken;
    bool sessions_dropped;  // the store's connections were cut before the resume
};

TEST(PostgresClaimedResume, TakesTheClaimAndLoadsOrIsRefusedAndLoadsNothing) {
    // A holder key no session holds stands for a process that died, when the
    // server is the incarnation that renewed the claim; another incarnation
    // (a restart, a crash recovery, a promotion since) ended every session, so
    // a missing lock proves nothing.
    const char* dead = "INSERT INTO tovaline_thread_claims (thread_id, owner, expires_at, holder, incarnation)"
                       " VALUES ('t', 'dead owner', clock_timestamp() + interval '15 seconds', 1, tovaline_incarnation())";
    const char* unproven = "INSERT INTO tovaline_thread_claims (thread_id, owner, expires_at, holder, incarnation)"
                           " VALUES ('t', 'owner of an earlier incarnation', clock_timestamp() + interval '15 seconds', 1,"
                           " 'an earlier incarnation')";
    const char* lapsed = "INSERT INTO tovaline_thread_claims (thread_id, owner, expires_at)"
                         " VALUES ('t', 'lapsed owner', clock_timestamp() - interval '1 second')";
    const ResumeCase cases[] = {
        {"no claim", "", true, false},
        {"a dead holder", dead, true, false},
        {"a lapsed lease", lapsed, true, false},
        {"a dead holder, the store's sessions cut", dead, true, true},
        {"a holder no session holds, renewed in another incarnation", unproven, false, false},
        {"a live owner", "live", false, false},
        {"a live owner, the store's sessions cut", "live", false, true},
    };
    for (const ResumeCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestDatabase database;
        PostgresCheckpointStore store(database.uri(), 2);
        PostgresCheckpointStore other_machine(database.uri(), 1);
        store.save(make_checkpoint("t", "first", 1, json{{"count", 1}}));
        store.save(make_checkpoint("t", "latest", 2, json{{"count", 2}}));
        std::shared_ptr<ThreadClaim> holder;
        if (std::string(c.row) == "live") {
            holder = taken_claim(other_machine, "t");
        } else if (*c.row != '\0') {
            admin_exec(database.uri(), c.row);
        }
        const std::string owner_before = claim_owner(database, "t");
        if (c.sessions_dropped) cut_sessions_but_the_claim_holders(database);

        std::shared_ptr<ThreadClaim> claim = store.claim_thread("t");
        if (c.taken) {
            const std::optional<checkpoint::Checkpoint> latest = store.load_latest_claimed(*claim);
            ASSERT_TRUE(latest.has_value());
            EXPECT_EQ(latest->id, "latest");
            EXPECT_EQ(latest->channel_values, (json{{"count", 2}}));
            EXPECT_TRUE(claim->taken());
            EXPECT_EQ(claim_owner(database, "t"), claim->owner());
        } else {
            EXPECT_THROW(store.load_latest_claimed(*claim), ThreadBusy);
            EXPECT_FALSE(claim->taken());
            EXPECT_EQ(claim_owner(database, "t"), owner_before) << "the refused resume changed the holder's claim";
        }
        if (c.sessions_dropped) {
            EXPECT_GE(store.reconnect_count(), 1u);
        }
        claim->release();
        if (holder) holder->release();
    }
}

// A renewal stuck behind the claim's row, locked by another session for
// longer than the lease, gives up as the lease ends instead of holding the
// keeper (and every other claim of the store) for as long as the lock lasts.
TEST(PostgresClaimKeeper, ARenewalWaitsNoLongerThanTheLeasesItServes) {
    TestDatabase database;
    PostgresCheckpointStore store(database.uri(), 1);
    const std::shared_ptr<ThreadClaim> claim = taken_claim(store, "t");
    const auto taken_at = Clock::now();
    HeldLock row(database.uri(), "SELECT 1 FROM tovaline_thread_claims WHERE thread_id = 't' FOR UPDATE");
    // The first renewal, due 5 s after the claim, waits for the row.
    ASSERT_TRUE(eventually([&] { return waiting_for_a_lock(database, 1) == 1; }, std::chrono::seconds(15)));
    // It is stopped when the lease it renews ends; its retries may not wait for the lock.
    EXPECT_TRUE(eventually([&] { return waiting_for_a_lock(database, 1) == 0; },
                           taken_at + postgres::kClaimLease + std::chrono::seconds(5) - Clock::now()))
        << "the renewal still waits for the row after the lease it serves has ended";
}

// A run thread waiting for a connection while the pool is busy gives its
// compute slot back, as it does while it waits for the server.
TEST(PostgresConnectionPool, AWaitForABusyPoolSaysItBlocks) {
    TestDatabase database;
    PostgresCheckpointStore store(database.uri(), 1);
    store.save(make_checkpoint("other", "first"));
    std::optional<HeldLock> saving(std::in_place, database.uri(),
                                   "SELECT pg_advisory_lock(tovaline_thread_key('busy'))");
    std::thread holds_the_pool([&] { store.save(make_checkpoint("busy", "waits for the lock")); });
    ASSERT_TRUE(eventually([&] { return waiting_for_a_lock(database, 0) == 1; }, std::chrono::seconds(10)));

    std::atomic<const core::ThreadActivity*> activity{nullptr};
    std::thread waits_for_the_pool([&] {
        activity = &core::ThreadActivity::of_this_thread();
        EXPECT_EQ(store.load_latest("other")->id, "first");
    });
    const auto blocks = [&] {
        const core::ThreadActivity* waiting = activity.load();
        const void* handle = nullptr;
        return waiting != nullptr && waiting->doing(handle) == core::ThreadActivity::Doing::blocks;
    };
    const bool said_so = eventually(blocks, std::chrono::seconds(10));
    saving.reset();  // the save goes on, and the load after it
    holds_the_pool.join();
    waits_for_the_pool.join();
    EXPECT_TRUE(said_so) << "the wait for a free connection did not say it blocks";
}

// The session's bound on an idle transaction frees a thread's lock held by a
// frozen writer; a transaction that only reads holds no such lock and may sit
// between its statements for longer (decoding a long list it read).
TEST(PostgresConnection, OnlyAWritingTransactionIsEndedForSittingIdle) {
    TestDatabase database;
    postgres::Connection writer(database.uri(), "writer");
    postgres::Connection reader(database.uri(), "reader");
    writer.begin_with_next_statement("BEGIN", false);
    writer.exec("SELECT 1");
    reader.begin_with_next_statement("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", true);
    reader.exec("SELECT 1");
    std::this_thread::sleep_for(postgres::kClaimLease + std::chrono::seconds(2));
    EXPECT_THROW(writer.exec("SELECT 1"), std::runtime_error);
    EXPECT_EQ(reader.exec("SELECT 2").text(0, 0), "2");
    reader.end_transaction(true);
}

}  // namespace
}  // namespace tovaline::testing
