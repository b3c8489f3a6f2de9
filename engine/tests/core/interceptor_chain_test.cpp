// The interceptor chain: order, short-circuits, results, and coroutines that
// keep `next` across a suspension.
#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/this_coro.hpp>

#include <string>
#include <vector>

#include "tovaline/core/interceptor_chain.hpp"

namespace tovaline::core {
namespace {

using Chain = InterceptorChain<int(int)>;

// Interceptors nest in the order they were added, the first added outermost; with none, call runs
// the function directly, so 2 becomes 20.
TEST(InterceptorChain, RunsInOrderSeesResultsAndMayShortCircuit) {
    std::vector<std::string> order;
    Chain chain;
    EXPECT_TRUE(chain.empty());
    EXPECT_EQ(chain.call([](int x) { return x * 10; }, 2), 20);

    chain.add([&](int x, Chain::Next next) {
        order.push_back("outer");
        return next(x + 1) + 1000;  // changes the argument and sees the result
    });
    chain.add([&](int x, Chain::Next next) {
        order.push_back("inner");
        return x < 0 ? -1 : next(x);  // answers by itself for negative input
    });
    // Traced: outer passes 3 on, inner passes 3 to the call, which returns 30, and outer adds 1000
    // for 1030.
    EXPECT_EQ(chain.call([&](int x) { order.push_back("call"); return x * 10; }, 2), 1030);
    EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner", "call"}));

    order.clear();
    // With -5, outer passes -4; inner answers -1 without calling next, so the call never runs and
    // outer returns 999.
    EXPECT_EQ(chain.call([&](int x) { order.push_back("call"); return x; }, -5), 999);
    EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner"}));
}

TEST(InterceptorChain, AsynchronousInterceptorsKeepNextAcrossASuspension) {
    using AsyncChain = InterceptorChain<asio::awaitable<int>(int)>;
    AsyncChain chain;
    chain.add([](int x, AsyncChain::Next next) -> asio::awaitable<int> {
        // The post suspends the coroutine until the io_context resumes it, so `next` must still
        // work after the suspension; resumed, it awaits 4 * 2 = 8 and adds 1 for 9.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_return co_await next(x) + 1;
    });
    asio::io_context io;
    int result = 0;
    // call returns an awaitable that co_spawn runs on io; the handler fails on any exception,
    // otherwise it keeps the value.
    asio::co_spawn(io, chain.call([](int x) -> asio::awaitable<int> { co_return x * 2; }, 4),
                   [&](std::exception_ptr error, int value) {
                       ASSERT_FALSE(error);
                       result = value;
                   });
    io.run();
    EXPECT_EQ(result, 9);
}

}  // namespace
}  // namespace tovaline::core
