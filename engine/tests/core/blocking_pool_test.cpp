// Stopping a blocking pool at process exit: nobody is left waiting forever.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

#include "tovaline/core/blocking_pool.hpp"

namespace {

using tovaline::core::BlockingPool;

TEST(BlockingPool, StoppingWithJobsQueuedTellsTheirWaitersAndRefusesMore) {
    BlockingPool pool(1);
    std::promise<void> release;
    std::promise<void> started;
    pool.post([&, gate = release.get_future().share()] {
        started.set_value();
        gate.wait();
    });
    started.get_future().wait();  // the only thread is busy: the next job stays queued
    auto queued = std::make_shared<std::packaged_task<int()>>([] { return 1; });
    std::future<int> answer = queued->get_future();
    pool.post([queued] { (*queued)(); });
    queued.reset();

    pool.get().stop();  // as stop_join_and_drop() begins, while the job runs
    release.set_value();
    pool.stop_join_and_drop();

    ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);  // waited forever before
    EXPECT_THROW(answer.get(), std::future_error);
    EXPECT_THROW(pool.post([] {}), std::runtime_error);
}

}  // namespace
