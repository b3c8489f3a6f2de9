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
#include "tovaline/core/cancel_token.hpp"
#include "tovaline/core/cancellable_mutex.hpp"
#include "tovaline/core/paced_pool.hpp"
#include "tovaline/core/run_cancellation.hpp"

#include "fiber_gate.hpp"
#include "job_count.hpp"

using namespace std::chrono_literals;
using tovaline::core::PacedPool;

using Finished = tovaline::core::testing::JobCount;

namespace {

// Counts the jobs inside a stretch of code at once; most() is the largest count seen.
class AtOnce {
public:
    template <class Stretch>
    void during(Stretch stretch) {
        const int now = ++inside_;
        for (int seen = most_.load(); now > seen && !most_.compare_exchange_weak(seen, now);) {
        }
        stretch();
        --inside_;
    }
    int most() const { return most_.load(); }

private:
    std::atomic<int> inside_{0};
    std::atomic<int> most_{0};
};

void compute_for(std::chrono::microseconds length) {
    const auto until = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < until) {
    }
}

// Counts the jobs that reached a point, and lets each wait, bounded, until all have.
struct Meeting {
    explicit Meeting(int all) : all(all) {}
    const int all;
    std::atomic<int> arrived{0};
    void arrive_and_wait() {
        ++arrived;
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (arrived < all && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    }
};

}  // namespace

TEST(PacedPool, JobsThatWaitOverlap) {
    PacedPool pool(8, 50us);
    Finished finished;
    AtOnce waiting;
    for (int i = 0; i < 8; ++i) {
        pool.post([&] {
            waiting.during([] { std::this_thread::sleep_for(50ms); });
            finished.add();
        });
    }
    ASSERT_TRUE(finished.wait_for(8));
    EXPECT_GE(waiting.most(), 2);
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

// The bound holds at every moment: threads that blocked together, so that the
// pool grew past `threads` for them, compute one at a time once they stop
// blocking, and so does the work an engine call does inside a region that
// blocks (a nested run inside Python code without the interpreter lock),
// whose own waits give the slot back.
TEST(PacedPool, ThreadsThatStopBlockingComputeNoMoreThanTheBoundAllows) {
    constexpr int kJobs = 8;
    struct Case {
        const char* name;
        void (*job)(Meeting&, AtOnce&);
    };
    const Case cases[] = {
        {"after a blocking region",
         [](Meeting& blocked, AtOnce& computing) {
             {
                 const tovaline::core::BlockingRegion blocking;
                 blocked.arrive_and_wait();
             }
             computing.during([] { compute_for(20ms); });
         }},
        {"in a working region inside one",
         [](Meeting& blocked, AtOnce& computing) {
             const tovaline::core::BlockingRegion without_shared_lock;
             blocked.arrive_and_wait();
             const tovaline::core::WorkingRegion nested_run;
             computing.during([] { compute_for(10ms); });
             {
                 const tovaline::core::BlockingRegion its_wait;
                 std::this_thread::sleep_for(5ms);
             }
             computing.during([] { compute_for(10ms); });
         }},
    };
    for (const Case& tried : cases) {
        SCOPED_TRACE(tried.name);
        PacedPool pool(PacedPool::Limits{.threads = 1, .threads_max = kJobs, .stall = 50us});
        Meeting blocked(kJobs);
        AtOnce computing;
        Finished finished;
        for (int i = 0; i < kJobs; ++i) {
            pool.post([&] {
                tried.job(blocked, computing);
                finished.add();
            });
        }
        ASSERT_TRUE(finished.wait_for(kJobs));
        EXPECT_EQ(blocked.arrived.load(), kJobs);  // blocked threads still made room for the others
        EXPECT_EQ(computing.most(), 1);
    }
}

// A thread that waits for a slot, while another holds the only one and blocks
// without saying so, goes on over the bound when its run stops, or at the
// wait's bound: it never waits for ever.
TEST(PacedPool, AWaitForASlotEndsAtTheRunsStopOrAtItsBound) {
    struct Case {
        const char* name;
        std::chrono::milliseconds bound;
        bool stop;
    };
    for (const Case tried : {Case{"stopped", 60s, true}, Case{"bound", 100ms, false}}) {
        SCOPED_TRACE(tried.name);
        PacedPool pool(PacedPool::Limits{.threads = 1, .threads_max = 2, .stall = 50us, .admission_wait = tried.bound});
        auto token = std::make_shared<tovaline::core::CancelToken>();
        std::atomic<bool> holder_computes{false};
        std::atomic<bool> release_holder{false};
        Finished waiter_finished;
        Finished holder_finished;
        pool.post([&] {
            const tovaline::core::RunCancellationScope run(token);
            {
                // Its thread blocks: a second one takes the slot.
                const tovaline::core::BlockingRegion blocking;
                const auto until = std::chrono::steady_clock::now() + 20s;
                while (!holder_computes && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
            }
            waiter_finished.add();
        });
        pool.post([&] {
            holder_computes = true;
            const auto until = std::chrono::steady_clock::now() + 60s;
            while (!release_holder && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
            holder_finished.add();
        });
        if (tried.stop) {
            std::this_thread::sleep_for(100ms);
            token->cancel();
        }
        const bool went_on = waiter_finished.wait_for(1);
        release_holder = true;
        EXPECT_TRUE(went_on);
        ASSERT_TRUE(holder_finished.wait_for(1));
    }
}

// Pinned runs (inside Python code, say) take turns at one connection's lock
// on a pool of one compute slot, each turn a statement that waits for the
// server and a quick one: a run that wakes from its wait for the lock takes
// its slot back without holding the lock's waiters' mutex, which the run
// computing meanwhile takes to let the lock go after its quick statement.
// None of them goes on over the bound for want of a slot.
TEST(PacedPool, PinnedRunsTakingTurnsAtALockNeverWaitForASlotPastItsBound) {
    constexpr int kRuns = 4;
    constexpr int kTurns = 200;
    PacedPool pool(PacedPool::Limits{.threads = 1, .threads_max = kRuns, .stall = 50us, .admission_wait = 2s});
    tovaline::core::CancellableMutex connection("a test's connection", tovaline::core::InForkedChild::refuse,
                                                "stopped");
    int turns = 0;  // under the connection's lock
    Finished finished;
    for (int i = 0; i < kRuns; ++i) {
        pool.post([&] {
            const tovaline::core::FiberPin pinned;
            for (int turn = 0; turn < kTurns; ++turn) {
                {
                    std::lock_guard held(connection);
                    const tovaline::core::BlockingRegion for_the_server;
                    std::this_thread::sleep_for(50us);
                }
                std::lock_guard held(connection);
                ++turns;
            }
            finished.add();
        });
    }
    ASSERT_TRUE(finished.wait_for(kRuns));
    EXPECT_EQ(turns, kRuns * kTurns);
    EXPECT_EQ(pool.slot_waits_past_bound(), 0U);
}
