#include "tovaline/core/cancel_token.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using tovaline::core::CancelToken;

// A token listening the way an in-flight operation does: bound to `io`, with a
// handler on its slot that records every emission.
struct Listener {
    std::vector<asio::cancellation_type> emissions;

    void listen(CancelToken& token, asio::io_context& io) {
        token.bind_executor(io.get_executor());
        token.cancellation_slot().assign([this](asio::cancellation_type type) { emissions.push_back(type); });
    }
};

TEST(CancelToken, FirstCancelSetsTheFlagForGood) {
    auto token = std::make_shared<CancelToken>();
    EXPECT_FALSE(token->is_cancelled());
    token->cancel();
    EXPECT_TRUE(token->is_cancelled());
    token->cancel();
    EXPECT_TRUE(token->is_cancelled());
    std::thread other([&] { EXPECT_TRUE(token->is_cancelled()); });
    other.join();
}

TEST(CancelToken, EmissionRunsOnTheBoundExecutorAfterCancelReturns) {
    asio::io_context io;
    auto token = std::make_shared<CancelToken>();
    Listener listener;
    listener.listen(*token, io);

    token->cancel();
    token->cancel();  // already cancelled: posts nothing more
    EXPECT_TRUE(listener.emissions.empty()) << "emission must be posted, never run inside cancel()";

    io.run();
    ASSERT_EQ(listener.emissions.size(), 1u);
    EXPECT_EQ(listener.emissions[0], asio::cancellation_type::all);
}

TEST(CancelToken, EmissionWithoutHandlerDoesNothing) {
    asio::io_context io;
    auto token = std::make_shared<CancelToken>();
    token->bind_executor(io.get_executor());
    token->cancel();
    EXPECT_EQ(io.run(), 1u);  // the posted emission ran and found no handler
}

TEST(CancelToken, CancelWithoutExecutorOnlySetsTheFlag) {
    auto token = std::make_shared<CancelToken>();
    bool called = false;
    token->cancellation_slot().assign([&](asio::cancellation_type) { called = true; });
    token->cancel();
    EXPECT_TRUE(token->is_cancelled());
    EXPECT_FALSE(called);
}

TEST(CancelToken, SelfLinkKeepsTheTokenAliveUntilTheEmissionRan) {
    asio::io_context io;
    auto token = std::make_shared<CancelToken>();
    Listener listener;
    listener.listen(*token, io);
    token->link(token);
    std::weak_ptr<CancelToken> watch = token;

    token->cancel();
    token.reset();
    EXPECT_FALSE(watch.expired()) << "the posted emission owns the token";
    io.run();
    EXPECT_EQ(listener.emissions.size(), 1u);
    EXPECT_TRUE(watch.expired());
}

TEST(CancelToken, CyclicLinksCancelEachTokenOnce) {
    asio::io_context io;
    auto a = std::make_shared<CancelToken>();
    auto b = std::make_shared<CancelToken>();
    Listener on_a, on_b;
    on_a.listen(*a, io);
    on_b.listen(*b, io);
    a->link(b);
    b->link(a);

    a->cancel();
    EXPECT_TRUE(a->is_cancelled());
    EXPECT_TRUE(b->is_cancelled());
    io.run();
    EXPECT_EQ(on_a.emissions.size(), 1u);
    EXPECT_EQ(on_b.emissions.size(), 1u);
}

TEST(CancelToken, ExpiredLinksAreSkippedAndTheRestCancelledInOrder) {
    asio::io_context io;
    std::vector<std::string> order;  // emissions are posted in the order tokens are cancelled
    const auto listening = [&](std::string name) {
        auto token = std::make_shared<CancelToken>();
        token->bind_executor(io.get_executor());
        token->cancellation_slot().assign([&order, name](asio::cancellation_type) { order.push_back(name); });
        return token;
    };
    auto source = std::make_shared<CancelToken>();
    auto first = listening("first");
    auto gone = listening("gone");
    auto last = listening("last");
    source->link(first);
    source->link(gone);
    source->link(last);
    gone.reset();

    source->cancel();
    EXPECT_TRUE(first->is_cancelled());
    EXPECT_TRUE(last->is_cancelled());
    io.run();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "last"}));
}

TEST(CancelToken, LinkAddedAfterCancelIsCancelledAtOnce) {
    auto source = std::make_shared<CancelToken>();
    auto late = std::make_shared<CancelToken>();
    source->cancel();
    source->link(late);
    EXPECT_TRUE(late->is_cancelled());
}

TEST(CancelToken, DestroyingAnUncancelledTokenLeavesItsLinksAlone) {
    auto linked = std::make_shared<CancelToken>();
    {
        auto source = std::make_shared<CancelToken>();
        source->link(linked);
    }
    EXPECT_FALSE(linked->is_cancelled());
}

TEST(CancelToken, ConcurrentCancelsEmitOnceAndPropagateOnce) {
    asio::io_context io;
    auto token = std::make_shared<CancelToken>();
    auto linked = std::make_shared<CancelToken>();
    Listener on_token, on_linked;
    on_token.listen(*token, io);
    on_linked.listen(*linked, io);
    token->link(linked);
    linked->link(token);

    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            (i % 2 ? token : linked)->cancel();
        });
    }
    go.store(true);
    for (auto& thread : threads) thread.join();

    io.run();
    EXPECT_EQ(on_token.emissions.size(), 1u);
    EXPECT_EQ(on_linked.emissions.size(), 1u);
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
