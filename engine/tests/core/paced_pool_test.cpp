#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "tovaline/core/paced_pool.hpp"

#include "job_count.hpp"

using namespace std::chrono_literals;
using tovaline::core::PacedPool;

using Finished = tovaline::core::testing::JobCount;

TEST(PacedPool, JobsThatWaitOverlap) {
    PacedPool pool(8, 50us);
    Finished finished;
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    for (int i = 0; i < 8; ++i) {
        pool.post([&] {
            const int now = ++running;
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            std::this_thread::sleep_for(50ms);
            --running;
            finished.add();
        });
    }
    ASSERT_TRUE(finished.wait_for(8));
    EXPECT_GE(most.load(), 2);
}

TEST(PacedPool, ABurstOfShortJobsDoesNotStartAThreadPerJob) {
    // A stall long enough that a thread the system pauses on a loaded machine
    // does not look stuck: what is tested is the burst, not the pacing.
    PacedPool pool(32, 5ms);
    Finished finished;
    std::mutex mutex;
    std::set<std::thread::id> threads;
    for (int i = 0; i < 2000; ++i) {
        pool.post([&] {
            {
                std::lock_guard lock(mutex);
                threads.insert(std::this_thread::get_id());
            }
            finished.add();
        });
    }
    ASSERT_TRUE(finished.wait_for(2000));
    EXPECT_LT(threads.size(), 32U);
}

TEST(PacedPool, AJobThatComputesForLongGetsCompanyAtLast) {
    // A job that keeps the processor busy may hold a lock the others need, so
    // the pool waits longer before starting another thread beside it; but it
    // does start one.
    PacedPool pool(4, 50us);
    Finished finished;
    std::atomic<bool> busy_done{false};
    std::atomic<bool> short_ran_during_busy{false};
    pool.post([&] {
        const auto until = std::chrono::steady_clock::now() + 300ms;
        while (std::chrono::steady_clock::now() < until) {
        }
        busy_done = true;
        finished.add();
    });
    pool.post([&] {
        short_ran_during_busy = !busy_done.load();
        finished.add();
    });
    ASSERT_TRUE(finished.wait_for(2));
    EXPECT_TRUE(short_ran_during_busy.load());
}

TEST(PacedPool, StopDropsJobsNotStarted) {
    std::atomic<int> ran{0};
    {
        PacedPool pool(1, 50us);
        std::atomic<bool> started{false};
        std::atomic<bool> release{false};
        pool.post([&] {
            started = true;
            while (!release) std::this_thread::sleep_for(1ms);
            ++ran;
        });
        while (!started) std::this_thread::sleep_for(1ms);
        for (int i = 0; i < 5; ++i) pool.post([&] { ++ran; });
        std::thread stopper([&] { pool.stop_and_join(); });
        std::this_thread::sleep_for(20ms);
        release = true;
        stopper.join();
        pool.post([&] { ++ran; });  // after stop: does nothing
    }
    EXPECT_EQ(ran.load(), 1);
}
