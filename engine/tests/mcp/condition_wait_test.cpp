// A wait for a reply that ends just as its run is stopped: the thread that
// stops the run (the deadline timer's, for every run of the process) must not
// be left waiting for the waiter, nor the waiter for it.
#include "../src/mcp/condition_wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "child_process.hpp"

using namespace tovaline;

namespace {

using Clock = std::chrono::steady_clock;

// The waiter finds its condition settled and is about to return, its mutex held,
// when another thread cancels the token.
void settle_while_cancelled() {
    std::mutex mutex;
    mcp::ChangeSignal changed;
    auto token = std::make_shared<core::CancelToken>();
    std::atomic<bool> settled{false};
    std::atomic<bool> returning{false};
    std::thread canceller([&] {
        {
            std::lock_guard lock(mutex);
            settled = true;
        }
        changed.notify_all();
        while (!returning) std::this_thread::yield();
        token->cancel();
    });
    const auto lock = mcp::wait_until_settled(mutex, changed, Clock::now() + std::chrono::seconds(30), token, [&] {
        if (!settled) return false;
        returning = true;
        // Long enough for the cancel to reach the token's wake-up while the mutex is held.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return true;
    });
    canceller.join();
}

TEST(MCPConditionWait, ACancelAsTheWaitSettlesLeavesNeitherThreadStuck) {
    EXPECT_EQ(tovaline::testing::run_in_child(settle_while_cancelled, std::chrono::seconds(10)),
              tovaline::testing::ChildEnd::finished);
}

}  // namespace
