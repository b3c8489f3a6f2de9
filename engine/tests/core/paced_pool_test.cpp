#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>
#include <thread>

#include "tovaline/core/blocking_region.hpp"
#include "tovaline/core/paced_pool.hpp"

#include "fiber_gate.hpp"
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
// blocking client does, and say so) until the test opens the gate.
struct Gate {
    std::atomic<bool> open{false};
    void wait() const {
        const tovaline::core::BlockingRegion blocking;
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

namespace {

void compute_for(std::chrono::microseconds length) {
    const auto until = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < until) {
    }
}

}  // namespace

TEST(PacedPool, JobsThatOnlyComputeNeverGrowThePoolPastItsThreadsHoweverLoadedTheMachine) {
    // Threads outside the pool that compute too: the pool's threads wait for a
    // core, and by their processor clocks look blocked.
    std::atomic<bool> done{false};
    std::vector<std::thread> load;
    for (unsigned i = 0; i < 2 * std::max(1U, std::thread::hardware_concurrency()); ++i) {
        load.emplace_back([&] {
            while (!done) compute_for(1ms);
        });
    }
    PacedPool pool(PacedPool::Limits{.threads = 4, .threads_max = 1024, .stall = 50us});
    Finished finished;
    constexpr int kJobs = 600;
    for (int i = 0; i < kJobs; ++i) {
        pool.post([&] {
            compute_for(1ms);
            finished.add();
        });
    }
    const bool all = finished.wait_for(kJobs);
    done = true;
    for (std::thread& thread : load) thread.join();
    ASSERT_TRUE(all);
    EXPECT_LE(pool.most_threads(), 4U);
}

TEST(PacedPool, AStartedRunThatIsReadyWhenEveryThreadBlocksAtTheBoundGetsAThread) {
    // One run suspends; two more take both threads the bound allows and block
    // until it has finished. Once it is ready, only a thread past the bound can run it.
    PacedPool pool(PacedPool::Limits{.threads = 1, .threads_max = 2, .stall = 50us});
    tovaline::core::testing::FiberGate wake;
    Finished suspended;
    std::mutex mutex;
    std::condition_variable changed;
    bool first_done = false;
    int blocked = 0;
    Finished finished;
    pool.post([&] {
        suspended.add();
        wake.wait();
        {
            std::lock_guard lock(mutex);
            first_done = true;
        }
        changed.notify_all();
        finished.add();
    });
    ASSERT_TRUE(suspended.wait_for(1));
    for (int i = 0; i < 2; ++i) {
        pool.post([&] {
            const tovaline::core::BlockingRegion blocking;
            std::unique_lock lock(mutex);
            ++blocked;
            changed.notify_all();
            // Bounded: a pool that never resumes the first fails the test instead of hanging it.
            changed.wait_for(lock, 20s, [&] { return first_done; });
            finished.add();
        });
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return blocked == 2; }));
    }
    const auto woken = std::chrono::steady_clock::now();
    wake.release();
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, 5s, [&] { return first_done; }))
            << "not resumed " << std::chrono::duration<double>(std::chrono::steady_clock::now() - woken).count()
            << " s after its wake";
    }
    ASSERT_TRUE(finished.wait_for(3));
    EXPECT_EQ(pool.most_threads(), 3U);
}
