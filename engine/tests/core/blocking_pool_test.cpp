// The pool of blocking work: it grows while its threads are busy, up to its
// bound, and at process exit nobody is left waiting forever.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tovaline/core/blocking_pool.hpp"

namespace {

using tovaline::core::BlockingPool;
using namespace std::chrono_literals;

// Jobs that block until the test releases them, each saying when it started.
struct Gate {
    std::promise<void> release;
    std::shared_future<void> opened = release.get_future().share();

    std::future<void> post_blocking(BlockingPool& pool) {
        auto started = std::make_shared<std::promise<void>>();
        std::future<void> running = started->get_future();
        pool.post([started, opened = opened] {
            started->set_value();
            opened.wait();
        });
        return running;
    }
};

TEST(BlockingPool, ASlowJobDoesNotHoldUpTheNextWhileTheBoundAllows) {
    BlockingPool pool(64);
    Gate gate;
    std::vector<std::future<void>> started;
    for (int i = 0; i < 40; ++i) started.push_back(gate.post_blocking(pool));
    // Every job runs at once: each found the others busy and got a thread of its own.
    for (auto& job : started) ASSERT_EQ(job.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(pool.threads(), 40U);
    gate.release.set_value();
}

TEST(BlockingPool, JobsBeyondTheBoundWaitForAThread) {
    BlockingPool pool(2);
    Gate gate;
    auto first = gate.post_blocking(pool);
    auto second = gate.post_blocking(pool);
    auto third = gate.post_blocking(pool);
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(pool.threads(), 2U);
    gate.release.set_value();
    EXPECT_EQ(third.wait_for(30s), std::future_status::ready);
}

TEST(BlockingPool, ThreadsABurstAddedEndOnceIdleForLong) {
    BlockingPool pool(64, 100ms);
    Gate gate;
    std::vector<std::future<void>> started;
    for (int i = 0; i < 20; ++i) started.push_back(gate.post_blocking(pool));
    for (auto& job : started) ASSERT_EQ(job.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(pool.threads(), 20U);
    gate.release.set_value();
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (pool.threads() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pool.threads(), 0U);
    // The pool serves later work with new threads.
    Gate later;
    auto again = later.post_blocking(pool);
    EXPECT_EQ(again.wait_for(30s), std::future_status::ready);
    later.release.set_value();
}

TEST(BlockingPool, StoppingWithJobsQueuedTellsTheirWaitersAndRefusesMore) {
    BlockingPool pool(1);
    Gate gate;
    gate.post_blocking(pool).wait();  // the only thread is busy: the next job stays queued
    auto queued = std::make_shared<std::packaged_task<int()>>([] { return 1; });
    std::future<int> answer = queued->get_future();
    pool.post([queued] { (*queued)(); });
    queued.reset();

    std::thread stopper([&] { pool.stop_join_and_drop(); });
    // Stopping has begun once a post is refused; the running job still holds the thread.
    for (;;) {
        try {
            pool.post([] {});
            std::this_thread::yield();
        } catch (const std::runtime_error&) {
            break;
        }
    }
    gate.release.set_value();
    stopper.join();

    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);  // waited forever before
    EXPECT_THROW(answer.get(), std::future_error);
    EXPECT_THROW(pool.post([] {}), std::runtime_error);
}

}  // namespace
