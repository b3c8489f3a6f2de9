// A server restart under load: every operation in flight waits for the server
// to come back and completes, nothing is lost or applied twice; a server that
// stays away fails the operation after the reconnect window, or at once when
// the run waiting on it is cancelled; so does a run waiting for a free connection.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "postgres/test_cluster.hpp"
#include "checkpoint/store_backend.hpp"
#include "tovaline/core/run_cancellation.hpp"
#include "tovaline/postgres/connection_pool.hpp"
#include "tovaline/postgres/postgres_checkpoint_store.hpp"

namespace tovaline::testing {
namespace {

using checkpoint::PendingWrite;
using postgres::PostgresCheckpointStore;

class PostgresRestart : public ::testing::TestWithParam<const char*> {};

TEST_P(PostgresRestart, OperationsInFlightRideItOut) {
    ThrowawayCluster cluster;
    PostgresCheckpointStore store(cluster.uri(), 3);
    constexpr int kWorkers = 6;
    // How far the workers got, waited on without spinning: a spinning waiter
    // starves the workers it waits for on busy cores (under a sanitizer, past
    // the test's time limit).
    std::mutex progress_mutex;
    std::condition_variable progressed;
    int done = 0;
    int running = kWorkers;
    const auto count = [&](int& counter, int by) {
        {
            std::lock_guard lock(progress_mutex);
            counter += by;
        }
        progressed.notify_all();
    };
    std::atomic<bool> stop{false};
    std::vector<int> rounds(kWorkers, 0);
    std::vector<std::string> failures(kWorkers);
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            const std::string thread = "thread-" + std::to_string(w);
            try {
                for (int& i = rounds[w]; !stop; ++i) {
                    const std::string id = thread + "-" + std::to_string(i);
                    store.save(make_checkpoint(thread, id, i, {{"round", i}}));
                    checkpoint::PendingWrite write;
                    write.task_id = "task-" + std::to_string(i);
                    write.step = i;
                    store.put_writes(thread, id, write);
                    count(done, 1);
                }
            } catch (const std::exception& error) {
                failures[w] = error.what();
            }
            count(running, -1);
        });
    }
    // Two restarts while the workers write, and writing goes on after each.
    const auto progress = [&](int more) {
        std::unique_lock lock(progress_mutex);
        const int until = done + more;
        progressed.wait(lock, [&] { return done >= until || running == 0; });
    };
    for (int restart = 0; restart < 2; ++restart) {
        progress(3 * kWorkers);
        cluster.restart(GetParam());
    }
    progress(3 * kWorkers);
    stop = true;
    for (std::thread& worker : workers) worker.join();

    for (const std::string& failure : failures) EXPECT_EQ(failure, "");
    EXPECT_GE(store.reconnect_count(), 1u);
    for (int w = 0; w < kWorkers; ++w) {
        const std::string thread = "thread-" + std::to_string(w);
        EXPECT_EQ(store.list(thread, 100000).size(), static_cast<std::size_t>(rounds[w])) << thread;
        for (int i = 0; i < rounds[w]; ++i) {
            const auto writes = store.get_writes(thread, thread + "-" + std::to_string(i));
            ASSERT_EQ(writes.size(), 1u) << thread << " round " << i;  // none lost, none applied twice
            EXPECT_EQ(writes[0].step, i);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, PostgresRestart, ::testing::Values("fast", "immediate"));

TEST(PostgresServerAway, GivesUpAfterTheReconnectWindowWithoutThePassword) {
    ThrowawayCluster cluster;
    // Trust authentication ignores the password, so it reaches libpq unused.
    std::string uri = cluster.uri();
    uri.insert(uri.find('@'), ":Sup3r-s3cret");
    postgres::ConnectionPool pool(uri, 1, "TestPool", {}, std::chrono::seconds(60), std::chrono::milliseconds(300));
    cluster.stop();
    try {
        pool.run([](postgres::Connection& connection, bool) { connection.exec("SELECT 1"); });
        FAIL() << "an operation succeeded without a server";
    } catch (const std::runtime_error& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find("TestPool: cannot connect to the database"), std::string::npos) << message;
        EXPECT_NE(message.find("still unreachable after retrying for 300 ms"), std::string::npos) << message;
        EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
    }
}

TEST(PostgresServerAway, CancellingTheRunEndsTheWait) {
    ThrowawayCluster cluster;
    postgres::ConnectionPool pool(cluster.uri(), 1, "TestPool", {}, std::chrono::seconds(60), std::chrono::minutes(10));
    cluster.stop();
    auto token = std::make_shared<core::CancelToken>();
    core::RunCancellationScope scope(token);
    std::thread canceller([token] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        token->cancel();
    });
    // Without the token the operation would wait out the ten-minute window (and the test its timeout).
    try {
        pool.run([](postgres::Connection& connection, bool) { connection.exec("SELECT 1"); });
        ADD_FAILURE() << "an operation succeeded without a server";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "TestPool: run cancelled while waiting for the database to come back");
    }
    canceller.join();
}

TEST(PostgresPoolBusy, CancellingTheRunEndsTheWaitForAFreeConnection) {
    ThrowawayCluster cluster;
    postgres::ConnectionPool pool(cluster.uri(), 1, "TestPool", {}, std::chrono::seconds(60));
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        pool.run([&](postgres::Connection&, bool) {
            holding = true;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    });
    while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto token = std::make_shared<core::CancelToken>();
    std::thread canceller([token] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        token->cancel();
    });
    {
        core::RunCancellationScope scope(token);
        // Without the token the lease would wait out its minute (and the test its timeout).
        try {
            pool.run([](postgres::Connection&, bool) {});
            ADD_FAILURE() << "a second lease of a pool of one";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "TestPool: run cancelled while waiting for a free connection");
        }
    }
    canceller.join();
    release = true;
    holder.join();
    pool.run([](postgres::Connection& connection, bool) { connection.exec("SELECT 1"); });  // the pool still works
}

}  // namespace
}  // namespace tovaline::testing
