#include "tovaline/core/cancel_token.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

namespace {

using tovaline::core::CancelToken;
using tovaline::core::StopReason;

TEST(CancelToken, FirstCancelSetsTheFlagAndItsReasonForGood) {
    auto token = std::make_shared<CancelToken>();
    EXPECT_FALSE(token->is_cancelled());
    EXPECT_EQ(token->reason(), StopReason::none);
    token->cancel(StopReason::deadline);
    EXPECT_TRUE(token->is_cancelled());
    token->cancel(StopReason::budget);  // too late: the first reason stays
    EXPECT_EQ(token->reason(), StopReason::deadline);
    std::thread other([&] { EXPECT_TRUE(token->is_cancelled()); });
    other.join();
}

TEST(CancelToken, PlainCancelMeansCancelled) {
    CancelToken token;
    token.cancel();
    EXPECT_EQ(token.reason(), StopReason::cancelled);
}

TEST(CancelToken, LinksPassOnTheirOwnReasonOrTheToken) {
    auto budget = std::make_shared<CancelToken>();
    auto parent = std::make_shared<CancelToken>();
    auto run = std::make_shared<CancelToken>();
    auto nested = std::make_shared<CancelToken>();
    budget->link(run, StopReason::budget);
    parent->link(run);
    run->link(nested);  // a nested run hears its parent's reason

    budget->cancel();
    EXPECT_EQ(budget->reason(), StopReason::cancelled);
    EXPECT_EQ(run->reason(), StopReason::budget);
    EXPECT_EQ(nested->reason(), StopReason::budget);
    parent->cancel(StopReason::deadline);
    EXPECT_EQ(run->reason(), StopReason::budget) << "the first reason wins";
}

TEST(CancelToken, CyclicLinksCancelEachTokenOnce) {
    auto a = std::make_shared<CancelToken>();
    auto b = std::make_shared<CancelToken>();
    a->link(b);
    b->link(a);
    int woken = 0;
    std::stop_callback count_b(b->stop_token(), [&] { ++woken; });
    a->cancel();
    EXPECT_TRUE(a->is_cancelled());
    EXPECT_TRUE(b->is_cancelled());
    EXPECT_EQ(woken, 1);
}

TEST(CancelToken, ExpiredLinksAreSkippedAndDroppedWhenTheNextIsAdded) {
    auto source = std::make_shared<CancelToken>();
    auto first = std::make_shared<CancelToken>();
    source->link(first);
    // Many short runs linking to one long-lived token leave no trace behind.
    std::weak_ptr<CancelToken> last_gone;
    for (int i = 0; i < 1000; ++i) {
        auto gone = std::make_shared<CancelToken>();
        source->link(gone);
        last_gone = gone;
    }
    auto last = std::make_shared<CancelToken>();
    source->link(last);
    EXPECT_TRUE(last_gone.expired());
    source->cancel();
    EXPECT_TRUE(first->is_cancelled());
    EXPECT_TRUE(last->is_cancelled());
}

TEST(CancelToken, HasLiveLinksOnlyWhileALinkedTokenLives) {
    auto source = std::make_shared<CancelToken>();
    EXPECT_FALSE(source->has_live_links());
    auto first = std::make_shared<CancelToken>();
    auto second = std::make_shared<CancelToken>();
    source->link(first);
    source->link(second);
    first.reset();
    EXPECT_TRUE(source->has_live_links());  // the one expired entry ahead of a live one is not the answer
    second.reset();
    EXPECT_FALSE(source->has_live_links());
}

TEST(CancelToken, LinkAddedAfterCancelIsCancelledAtOnceWithTheReason) {
    auto source = std::make_shared<CancelToken>();
    auto late = std::make_shared<CancelToken>();
    source->cancel(StopReason::deadline);
    source->link(late);
    EXPECT_EQ(late->reason(), StopReason::deadline);
}

TEST(CancelToken, DestroyingAnUncancelledTokenLeavesItsLinksAlone) {
    auto linked = std::make_shared<CancelToken>();
    {
        auto source = std::make_shared<CancelToken>();
        source->link(linked);
    }
    EXPECT_FALSE(linked->is_cancelled());
}

TEST(CancelToken, ConcurrentCancelsWakeOnceAndKeepAReason) {
    auto token = std::make_shared<CancelToken>();
    auto linked = std::make_shared<CancelToken>();
    token->link(linked);
    linked->link(token);
    std::atomic<int> woken{0};
    std::stop_callback count(linked->stop_token(), [&] { ++woken; });

    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            (i % 2 ? token : linked)->cancel(i % 4 < 2 ? StopReason::deadline : StopReason::budget);
        });
    }
    go.store(true);
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(woken.load(), 1);
    // Each token keeps the first reason it was given, directly or through its link.
    for (const auto& cancelled : {token, linked}) {
        EXPECT_TRUE(cancelled->reason() == StopReason::deadline || cancelled->reason() == StopReason::budget);
    }
}

// The stop source is made when first asked for: asked after the cancel, or
// while another thread cancels, it is stopped all the same, and its callbacks
// run once.
TEST(CancelToken, AStopTokenAskedForAtOrAfterTheCancelIsStopped) {
    auto late = std::make_shared<CancelToken>();
    late->cancel();
    EXPECT_TRUE(late->stop_token().stop_requested());

    for (int round = 0; round < 2000; ++round) {
        auto token = std::make_shared<CancelToken>();
        std::atomic<int> woken{0};
        std::atomic<bool> go{false};
        std::thread canceller([&] {
            while (!go.load()) std::this_thread::yield();
            token->cancel();
        });
        go.store(true);
        {
            std::stop_callback count(token->stop_token(), [&] { ++woken; });
            canceller.join();
        }
        ASSERT_EQ(woken.load(), 1) << "round " << round;
    }
}

// A caller may chain runs without end (each run's caller token the token the
// previous run's nodes saw): cancelling the first must not take stack per link.
// In a child process: a cancel that recursed would overflow the stack there.
TEST(CancelTokenDeathTest, CancellingALongChainOfLinksTakesNoStackPerLink) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr int kLinks = 200'000;
    EXPECT_EXIT(
        {
            std::vector<std::shared_ptr<CancelToken>> chain{std::make_shared<CancelToken>()};
            for (int i = 0; i < kLinks; ++i) {
                chain.push_back(std::make_shared<CancelToken>());
                chain[chain.size() - 2]->link(chain.back(), i == 0 ? StopReason::budget : StopReason::none);
            }
            bool last_woken = false;
            std::stop_callback wake(chain.back()->stop_token(), [&] { last_woken = true; });
            chain.front()->cancel();
            const bool all = std::all_of(chain.begin() + 1, chain.end(),
                                         [](const auto& token) { return token->reason() == StopReason::budget; });
            std::_Exit(all && last_woken ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CancelToken, WaitEndsAtTheTimeoutOrAtCancel) {
    auto token = std::make_shared<CancelToken>();
    EXPECT_FALSE(token->wait_for(std::chrono::milliseconds(1)));
    // Cancelled from another thread, through a link, while a long wait is under way.
    auto parent = std::make_shared<CancelToken>();
    parent->link(token);
    std::thread canceller([parent] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        parent->cancel();
    });
    EXPECT_TRUE(token->wait_for(std::chrono::minutes(10)));
    canceller.join();
    EXPECT_TRUE(token->wait_for(std::chrono::minutes(10)));  // already cancelled: no wait
}

}  // namespace

TEST(CancelToken, ReachesWhatItCancelsThroughLinksAndNothingElse) {
    auto caller = std::make_shared<CancelToken>();
    auto run = std::make_shared<CancelToken>();
    auto nested = std::make_shared<CancelToken>();
    auto other = std::make_shared<CancelToken>();
    caller->link(run);
    run->link(nested);
    run->link(caller);  // a cycle ends the walk, not the process
    EXPECT_TRUE(caller->reaches(*caller));
    EXPECT_TRUE(caller->reaches(*nested));
    EXPECT_FALSE(nested->reaches(*run));
    EXPECT_FALSE(caller->reaches(*other));
}
