// A write outside an explicit transaction commits only when the server has
// taken the exchange's end, after the statement itself answered: a commit that
// fails, or a session cut between the two, must never pass for a write made.
#include <gtest/gtest.h>

#include "postgres/test_cluster.hpp"
#include "checkpoint/store_backend.hpp"
#include "tovaline/postgres/postgres_checkpoint_store.hpp"

namespace tovaline::testing {
namespace {

using postgres::PostgresCheckpointStore;

// A deferred trigger runs at commit, after the INSERT reported its row: the
// first pending write stored then meets `fault` there (the sequence is not
// rolled back, so a retry of the write commits).
void fail_first_commit_of_a_write(const TestDatabase& database, const std::string& fault) {
    admin_exec(database.uri(), R"sql(
CREATE SEQUENCE commit_faults;
CREATE FUNCTION fail_commit() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF nextval('commit_faults') = 1 THEN
        IF TG_ARGV[0] = 'session cut' THEN
            PERFORM pg_terminate_backend(pg_backend_pid());
            PERFORM pg_sleep(10);
        END IF;
        RAISE EXCEPTION 'commit refused';
    END IF;
    RETURN NULL;
END $$;
CREATE CONSTRAINT TRIGGER fail_commit AFTER INSERT ON tovaline_checkpoint_writes
    DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION fail_commit(')sql" + fault + "')");
}

checkpoint::PendingWrite write_of_step(int step) {
    checkpoint::PendingWrite write;
    write.task_id = "task";
    write.step = step;
    return write;
}

TEST(PostgresCommitOutcome, ASessionCutBeforeTheCommitIsRetriedOnce) {
    TestDatabase database;
    PostgresCheckpointStore store(database.uri(), 1);
    store.save(make_checkpoint("t", "c"));
    fail_first_commit_of_a_write(database, "session cut");

    store.put_writes("t", "c", write_of_step(1));
    const auto writes = store.get_writes("t", "c");
    ASSERT_EQ(writes.size(), 1u);  // neither lost nor applied twice
    EXPECT_EQ(writes[0].step, 1);
    EXPECT_EQ(store.reconnect_count(), 1u);
}

TEST(PostgresCommitOutcome, ACommitTheServerRefusesFailsTheWrite) {
    TestDatabase database;
    PostgresCheckpointStore store(database.uri(), 1);
    store.save(make_checkpoint("t", "c"));
    fail_first_commit_of_a_write(database, "refused");

    try {
        store.put_writes("t", "c", write_of_step(1));
        ADD_FAILURE() << "a write whose commit failed was reported stored";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("commit refused"), std::string::npos) << error.what();
    }
    EXPECT_TRUE(store.get_writes("t", "c").empty());
    // The connection serves the next operation.
    store.put_writes("t", "c", write_of_step(2));
    ASSERT_EQ(store.get_writes("t", "c").size(), 1u);
    EXPECT_EQ(store.reconnect_count(), 0u);
}

}  // namespace
}  // namespace tovaline::testing
