#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>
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

namespace {

// Jobs that block their thread (they sleep, as a Python node calling a
// blocking client does) until the test opens the gate.
struct Gate {
    std::atomic<bool> open{false};
    void wait() const {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!open && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    }
};

// A job that may be refused: says which happened.
struct Refusable {
    std::atomic<int>* ran;
    std::string* refusal;
    Finished* finished;
    void operator()() {
        ++*ran;
        finished->add();
    }
    void refuse(std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::runtime_error& caught) {
            *refusal = caught.what();
        }
        finished->add();
    }
};

PacedPool::Limits small_limits() {
    return PacedPool::Limits{.threads = 1, .threads_max = 3, .stall = 50us, .idle = 200ms, .admission_wait = 100ms};
}

}  // namespace

TEST(PacedPool, BlockedThreadsMakeRoomForMoreUpToTheBoundOnly) {
    PacedPool pool(small_limits());
    Gate gate;
    Finished finished;
    std::atomic<int> blocked{0};
    for (int i = 0; i < 5; ++i) {
        pool.post([&] {
            ++blocked;
            gate.wait();
            finished.add();
        });
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (blocked < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(blocked.load(), 3);
    EXPECT_EQ(pool.threads(), 3U);
    gate.open = true;
    ASSERT_TRUE(finished.wait_for(5));
}

TEST(PacedPool, ANewJobThatFindsEveryThreadBlockedAtTheBoundIsRefusedAndTheOthersWait) {
    PacedPool pool(small_limits());
    Gate gate;
    Finished blocked_finished;
    std::atomic<int> blocked{0};
    for (int i = 0; i < 3; ++i) {
        pool.post([&] {
            ++blocked;
            gate.wait();
            blocked_finished.add();
        });
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (blocked < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(blocked.load(), 3);

    std::atomic<int> ran{0};
    std::string refusal;
    Finished refused;
    pool.post(Refusable{&ran, &refusal, &refused});
    Finished waited;
    pool.post([&] { waited.add(); });  // cannot be refused: it waits for a thread
    ASSERT_TRUE(refused.wait_for(1));
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(refusal,
              "no run thread is free: all 3 run threads are blocked in code that waits (a node or tool that blocks, "
              "or waits for another run); the run was not started");
    gate.open = true;
    ASSERT_TRUE(blocked_finished.wait_for(3));
    ASSERT_TRUE(waited.wait_for(1));
}

TEST(PacedPool, ThreadsIdleForLongEnd) {
    PacedPool pool(small_limits());
    Gate gate;
    Finished finished;
    for (int i = 0; i < 3; ++i) {
        pool.post([&] {
            gate.wait();
            finished.add();
        });
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (pool.threads() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    gate.open = true;
    ASSERT_TRUE(finished.wait_for(3));
    while (pool.threads() > 0 && std::chrono::steady_clock::now() < until + 10s) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pool.threads(), 0U);
    // A later job finds a thread again.
    pool.post([&] { finished.add(); });
    ASSERT_TRUE(finished.wait_for(4));
}
