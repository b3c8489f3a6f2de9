// Runs on fibers: a job of the paced pool that waits suspends, and its thread
// goes on with other jobs; what wakes it brings it back on a free thread of
// the pool, its own when that one is free.

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tovaline/core/blocking_region.hpp"
#include "tovaline/core/fiber.hpp"
#include "tovaline/core/fiber_condition.hpp"
#include "tovaline/core/fiber_local.hpp"
#include "tovaline/core/paced_pool.hpp"
#include "tovaline/core/run_here.hpp"

#include "fiber_gate.hpp"
#include "job_count.hpp"

using namespace std::chrono_literals;
using tovaline::core::Fiber;
using tovaline::core::FiberCondition;
using tovaline::core::FiberHome;
using tovaline::core::FiberWaker;
using tovaline::core::FiberLocal;
using tovaline::core::FiberPin;
using tovaline::core::PacedPool;
using tovaline::core::run_here;
using Gate = tovaline::core::testing::FiberGate;

namespace {

// Far more jobs than the pool has threads: they can all be waiting at once
// only if a waiting job holds no thread.
constexpr int kJobs = 400;
constexpr std::size_t kThreads = 4;

using Count = tovaline::core::testing::JobCount;

}  // namespace

TEST(Fiber, WaitingJobsHoldNoThread) {
    Count waiting;
    Count finished;
    std::mutex mutex;
    std::vector<asio::steady_timer*> timers;
    std::set<std::thread::id> threads;
    {
        PacedPool pool(kThreads, 50us);
        for (int i = 0; i < kJobs; ++i) {
            pool.post([&] {
                const std::thread::id before = std::this_thread::get_id();
                run_here([&]() -> asio::awaitable<void> {
                    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
                    {
                        std::lock_guard lock(mutex);
                        timers.push_back(&timer);
                    }
                    waiting.add();
                    asio::error_code ignored;
                    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
                }());
                std::lock_guard lock(mutex);
                threads.insert(before);
                finished.add();
            });
        }
        ASSERT_TRUE(waiting.wait_for(kJobs));
        // Each timer is cancelled by its own fiber, which started its wait: a
        // cancel from another thread could come before the wait was in flight
        // (and miss it), or while the fiber was starting it.
        {
            std::lock_guard lock(mutex);
            for (asio::steady_timer* timer : timers) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
        }
        ASSERT_TRUE(finished.wait_for(kJobs));
    }
    EXPECT_LE(threads.size(), kThreads);
    EXPECT_EQ(Fiber::alive(), 0U);
}

TEST(Fiber, AConditionWaitSuspendsUntilAnotherThreadNotifies) {
    std::mutex mutex;
    FiberCondition condition;
    bool open = false;
    Count waiting;
    Count finished;
    {
        PacedPool pool(kThreads, 50us);
        for (int i = 0; i < kJobs; ++i) {
            pool.post([&] {
                std::unique_lock lock(mutex);
                waiting.add();
                condition.wait(lock, [&] { return open; });
                finished.add();
            });
        }
        ASSERT_TRUE(waiting.wait_for(kJobs));
        {
            std::lock_guard lock(mutex);
            open = true;
            condition.notify_all();
        }
        ASSERT_TRUE(finished.wait_for(kJobs));
    }
}

TEST(Fiber, APinnedFiberBlocksItsThreadInsteadOfSwitching) {
    // Under a pin, a wait must not let another job run on the same thread.
    std::atomic<bool> inside_pinned_wait{false};
    std::atomic<bool> other_ran_meanwhile{false};
    Count finished;
    {
        PacedPool pool(1, 1s);
        pool.post([&] {
            FiberPin pin;
            run_here([&]() -> asio::awaitable<void> {
                inside_pinned_wait = true;
                asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
                co_await timer.async_wait(asio::use_awaitable);
                inside_pinned_wait = false;
            }());
            finished.add();
        });
        pool.post([&] {
            if (inside_pinned_wait) other_ran_meanwhile = true;
            finished.add();
        });
        ASSERT_TRUE(finished.wait_for(2));
    }
    EXPECT_FALSE(other_ran_meanwhile.load());
}

TEST(Fiber, LocalsBelongToTheirFiber) {
    static const FiberLocal<int> value;
    value.get() = -1;  // the test thread's own
    Count finished;
    std::atomic<int> mixed{0};
    {
        PacedPool pool(2, 50us);
        std::mutex mutex;
        FiberCondition condition;
        int arrived = 0;
        for (int i = 0; i < 50; ++i) {
            pool.post([&, i] {
                value.get() = i;
                std::unique_lock lock(mutex);
                ++arrived;
                condition.notify_all();
                // Every job suspends with its value set, so they interleave on the threads.
                condition.wait(lock, [&] { return arrived == 50; });
                if (value.get() != i) ++mixed;
                finished.add();
            });
        }
        ASSERT_TRUE(finished.wait_for(50));
    }
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_EQ(value.get(), -1);
}

TEST(Fiber, AJobOnAFiberOfAnEarlierJobFindsItsLocalsNew) {
    // One thread: the jobs run one after another, each on the fiber the one
    // before finished on.
    static const FiberLocal<std::shared_ptr<int>> value;
    constexpr int kRuns = 20;
    std::atomic<int> found_set{0};
    Count finished;
    {
        PacedPool pool(1, 1s);
        for (int i = 0; i < kRuns; ++i) {
            pool.post([&] {
                if (value.get()) ++found_set;
                value.get() = std::make_shared<int>(1);
                finished.add();
            });
        }
        ASSERT_TRUE(finished.wait_for(kRuns));
    }
    EXPECT_EQ(found_set.load(), 0);
    EXPECT_EQ(Fiber::alive(), 0U);
}

TEST(Fiber, StopLetsSuspendedJobsFinishOnceWoken) {
    std::mutex mutex;
    FiberCondition condition;
    bool open = false;
    Count waiting;
    std::atomic<int> finished{0};
    PacedPool pool(2, 50us);
    for (int i = 0; i < 20; ++i) {
        pool.post([&] {
            std::unique_lock lock(mutex);
            waiting.add();
            condition.wait(lock, [&] { return open; });
            ++finished;
        });
    }
    ASSERT_TRUE(waiting.wait_for(20));
    std::thread opener([&] {
        std::this_thread::sleep_for(50ms);
        std::lock_guard lock(mutex);
        open = true;
        condition.notify_all();
    });
    pool.stop_and_join();
    opener.join();
    EXPECT_EQ(finished.load(), 20);
}

namespace {

// The calling thread, asked of the kernel: std::this_thread::get_id() reads a
// value the compiler may keep across a call (pthread_self is declared const),
// and a fiber may come back from a suspension on another thread.
pid_t thread_now() { return static_cast<pid_t>(syscall(SYS_gettid)); }

std::string what(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return caught.what();
    }
}

}  // namespace

TEST(Fiber, EachFiberFindsItsOwnExceptionInAHandlerItSuspendedIn) {
    // Two jobs on one thread, each suspended inside its own catch handler;
    // the first leaves its handler while the second is still in its own.
    Gate first_gate;
    Gate second_gate;
    Count in_handler;
    Count finished;
    std::string first_found;
    std::string second_found;
    auto job = [&](const char* mine, Gate& gate, std::string& found) {
        try {
            throw std::runtime_error(mine);
        } catch (const std::runtime_error&) {
            in_handler.add();
            gate.wait();
            found = what(std::current_exception());
        }
        // Left behind in no handler.
        if (std::current_exception() != nullptr) found += " and still handling one";
        finished.add();
    };
    {
        PacedPool pool(1, 1s);
        pool.post([&] { job("first", first_gate, first_found); });
        pool.post([&] { job("second", second_gate, second_found); });
        ASSERT_TRUE(in_handler.wait_for(2));
        first_gate.release();
        ASSERT_TRUE(finished.wait_for(1));
        second_gate.release();
        ASSERT_TRUE(finished.wait_for(2));
    }
    EXPECT_EQ(first_found, "first");
    EXPECT_EQ(second_found, "second");
}

TEST(Fiber, AReadyFiberIsResumedByAnotherThreadWhileItsOwnIsBlocked) {
    // The job suspends inside a catch handler; the thread it ran on then
    // blocks (not suspends) in a job that waits for the first to finish. The
    // first can finish only on another thread, and finds its exception there.
    Gate gate;
    Count suspended;
    std::atomic<bool> finished{false};
    std::atomic<bool> finished_while_blocked{false};
    pid_t ran_on = 0;
    pid_t blocked_on = 0;
    pid_t resumed_on = 0;
    std::string found;
    {
        PacedPool pool(2, 100ms);
        pool.post([&] {
            try {
                throw std::runtime_error("mine");
            } catch (const std::runtime_error&) {
                ran_on = thread_now();
                // Posted from the handler: this thread takes it once this job has suspended.
                pool.post([&] {
                    blocked_on = thread_now();
                    suspended.add();
                    const tovaline::core::BlockingRegion blocking;
                    const auto until = std::chrono::steady_clock::now() + 20s;
                    while (!finished && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
                    finished_while_blocked = finished.load();
                });
                gate.wait();
                resumed_on = thread_now();
                found = what(std::current_exception());
            }
            finished = true;
        });
        ASSERT_TRUE(suspended.wait_for(1));
        gate.release();
        pool.stop_and_join();
    }
    ASSERT_EQ(blocked_on, ran_on);  // the set-up: the job's own thread is the blocked one
    EXPECT_TRUE(finished_while_blocked.load());
    EXPECT_NE(resumed_on, ran_on);
    EXPECT_EQ(found, "mine");
}

namespace {

// A home that only counts what it is told: the test resumes the fiber itself.
struct CountingHome final : FiberHome {
    std::atomic<int> told{0};
    void ready(Fiber&) noexcept override { ++told; }
};

}  // namespace

TEST(Fiber, AWakeForAJobThatHasEndedTouchesNeitherTheNextJobNorTheFiber) {
    CountingHome home;
    FiberWaker first;
    FiberWaker second;
    auto fiber = std::make_unique<Fiber>([&] { first = Fiber::current()->waker(); }, home);
    ASSERT_TRUE(fiber->resume());
    first.wake();
    EXPECT_EQ(home.told.load(), 0);

    fiber->restart([&] {
        second = Fiber::current()->waker();
        second.wake();  // while it runs: kept, passed on once it has switched out
        Fiber::current()->suspend();
        Fiber::current()->suspend();
    });
    ASSERT_FALSE(fiber->resume());
    EXPECT_EQ(home.told.load(), 1);
    ASSERT_FALSE(fiber->resume());  // suspended again, nobody has woken it
    first.wake();                   // late, for the job before: the job now suspended sleeps on
    EXPECT_EQ(home.told.load(), 1);
    second.wake();
    second.wake();  // once on its way, a second wake-up adds nothing
    EXPECT_EQ(home.told.load(), 2);
    ASSERT_TRUE(fiber->resume());

    fiber.reset();
    // The fiber is gone: these must not reach it (the address sanitizer reports it if they do).
    first.wake();
    second.wake();
    EXPECT_EQ(home.told.load(), 2);
}

TEST(Fiber, WakesFromOtherThreadsRacingTheEndOfEachJobReachOnlyTheirOwn) {
    // Each job hands a waker to a thread that wakes it while the job may be
    // finishing, finished, or followed by the next job on the same fiber.
    Count finished;
    {
        PacedPool pool(kThreads, 50us);
        std::vector<std::thread> wakers;
        std::mutex mutex;
        for (int i = 0; i < kJobs; ++i) {
            pool.post([&] {
                const FiberWaker mine = Fiber::current()->waker();
                {
                    std::lock_guard lock(mutex);
                    wakers.emplace_back([mine] {
                        mine.wake();
                        mine.wake();
                    });
                }
                finished.add();
            });
        }
        ASSERT_TRUE(finished.wait_for(kJobs));
        pool.stop_and_join();
        for (std::thread& waker : wakers) waker.join();
    }
    EXPECT_EQ(Fiber::alive(), 0U);
}

namespace {

// The address space the process has mapped, in bytes.
rlim_t mapped_bytes() {
    std::ifstream statm("/proc/self/statm");
    rlim_t pages = 0;
    statm >> pages;
    return pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

// Runs a job on a pool that can reserve no stack for it, and ends the process
// with 0 when the job saw no exception being handled (1 when it did, 2 when it
// had a stack after all, more when the set-up failed).
[[noreturn]] void run_a_job_without_a_stack() {
    PacedPool pool(1, 50us);
    Gate gate;
    Count suspended;
    pool.post([&] {
        suspended.add();
        gate.wait();  // holds its fiber's stack
    });
    if (!suspended.wait_for(1)) std::_Exit(3);
    // Room for small allocations, none for another stack.
    const rlim_t room = mapped_bytes() + Fiber::kStackBytes / 2;
    const rlimit limit{room, room};
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(4);
    Count ran;
    int outcome = 0;
    pool.post([&] {
        outcome = Fiber::current() != nullptr ? 2 : std::current_exception() != nullptr ? 1 : 0;
        ran.add();
    });
    if (!ran.wait_for(1)) std::_Exit(5);
    gate.release();
    std::_Exit(outcome);
}

}  // namespace

TEST(FiberDeathTest, AJobThatGetsNoStackRunsOutsideAnyExceptionHandler) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a child: the limit on its address space would hold for the rest of the tests.
    EXPECT_EXIT(run_a_job_without_a_stack(), ::testing::ExitedWithCode(0), "");
}
