// A wait for a reply that ends just as its run is stopped: the thread that
// stops the run (the deadline timer's, for every run of the process) and the
// reader that fills the slot must leave neither one another nor the waiter stuck,
// and the waiter learns one consistent end.
#include "../src/mcp/reply_slot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "child_process.hpp"
#include "tovaline/core/run_here.hpp"

using namespace tovaline;

namespace {

using Clock = std::chrono::steady_clock;
using End = mcp::ReplySlot::End;

void reply_races_cancel() {
    for (int round = 0; round < 500; ++round) {
        mcp::ReplySlot slot;
        auto token = std::make_shared<core::CancelToken>();
        std::thread reader([&] { slot.fulfil(json{{"round", round}}); });
        std::thread canceller([&] { token->cancel(); });
        const End end = core::run_here(slot.wait(Clock::now() + std::chrono::seconds(30), token));
        reader.join();
        canceller.join();
        if (end == End::replied) {
            if (slot.take_reply() != json{{"round", round}}) std::abort();
        } else if (end != End::cancelled) {
            std::abort();
        }
    }
}

TEST(MCPReplySlot, AReplyRacingACancelEndsTheWaitOnceWithEither) {
    EXPECT_EQ(tovaline::testing::run_in_child(reply_races_cancel, std::chrono::seconds(20)),
              tovaline::testing::ChildEnd::finished);
}

TEST(MCPReplySlot, EndsAtItsDeadlineAndKeepsAReplyThatCameFirst) {
    mcp::ReplySlot unanswered;
    EXPECT_EQ(core::run_here(unanswered.wait(Clock::now() + std::chrono::milliseconds(50), nullptr)), End::timed_out);

    mcp::ReplySlot failed;
    failed.fail("gone");
    failed.fulfil(json{{"late", true}});
    auto cancelled = std::make_shared<core::CancelToken>();
    cancelled->cancel();
    EXPECT_EQ(core::run_here(failed.wait(Clock::now() + std::chrono::seconds(30), cancelled)), End::failed);
    EXPECT_EQ(failed.failure(), "gone");
}

}  // namespace
