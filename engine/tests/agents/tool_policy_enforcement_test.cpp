// Tool execution policies as a controller enforces them: overlap, sharing,
// bounded and cancellable waits, limits shared between runs on other threads.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tovaline/core/cancel_token.hpp"
#include "tovaline/core/cancelled_exception.hpp"
#include "tovaline/agents/tool_execution.hpp"

namespace tovaline {
namespace {

using namespace std::chrono_literals;
using core::CancelToken;

// Counts how many runs of a tool are inside their body at once.
struct Probe {
    // The mutex guards every member, since the shared-limit tests run bodies on two threads
    // against one Probe.
    std::mutex mutex;
    int running = 0;
    int peak = 0;
    // runs counts bodies that started, whether or not they ran alongside others.
    int runs = 0;
    std::vector<std::string> started;  // the label of each run, in start order
};

// A tool body that stays inside until `release` is set (polled; the executor stays free).
asio::awaitable<std::string> hold_until(Probe& probe, std::string label, const std::atomic<bool>* release,
                                        std::chrono::milliseconds at_least) {
    {
        std::lock_guard lock(probe.mutex);
        ++probe.runs;
        probe.peak = std::max(probe.peak, ++probe.running);
        probe.started.push_back(label);
    }
    // The minimum stay keeps bodies inside long enough for overlaps to show in peak. When release
    // is given, the body then stays until it is set, polling every 2 ms so other coroutines on the
    // executor keep running.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(at_least);
    co_await timer.async_wait(asio::use_awaitable);
    while (release != nullptr && !release->load()) {
        timer.expires_after(2ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    {
        std::lock_guard lock(probe.mutex);
        --probe.running;
    }
    co_return "result of " + label;
}

// Wraps hold_until as a ToolRun. probe and release are captured by reference and must outlive
// io.run().
agents::ToolRun body(Probe& probe, std::string label, const std::atomic<bool>* release = nullptr,
             std::chrono::milliseconds at_least = 30ms) {
    return [&probe, label, release, at_least] { return hold_until(probe, label, release, at_least); };
}

// result is set on success, and error holds the message of any exception. cancelled and refused
// tell which of the two policy exceptions ended the call.
struct Outcome {
    std::optional<std::string> result;
    std::string error;
    bool cancelled = false;
    bool refused = false;
};

// Queues one policed call on io; nothing runs until io.run(). The coroutine writes into out by
// reference, so out must stay in place until io has finished. Callers size their vectors up front
// for that reason.
void spawn_call(asio::io_context& io, agents::ToolExecutionController& controller, std::string tool, json args, agents::ToolRun run,
                Outcome& out, std::shared_ptr<core::CancelToken> cancel = nullptr) {
    asio::co_spawn(
        io,
        [&controller, tool, args, run, cancel, &out]() -> asio::awaitable<void> {
            try {
                // cancel may be null, as most callers leave it. The result is whatever run
                // produced once the policy admitted the call.
                out.result = co_await agents::execute_under_policy(controller, tool, args, cancel, run);
            } catch (const core::CancelledException& e) {
                out.cancelled = true;
                out.error = e.what();
            } catch (const agents::ToolPolicyRefusal& e) {
                out.refused = true;
                out.error = e.what();
            } catch (const std::exception& e) {
                out.error = e.what();
            }
        },
        asio::detached);
}

// Each call makes a fresh registry, so controllers built here share no limits with one another.
std::shared_ptr<agents::ToolExecutionController> controller_with(const std::string& tool, agents::ToolExecutionPolicy policy) {
    auto registry = std::make_shared<agents::ToolExecutionPolicyRegistry>();
    registry->upsert(tool, std::move(policy));
    return std::make_shared<agents::ToolExecutionController>(agents::ToolExecutionControllerConfig{registry, nullptr, nullptr});
}

// capacity matters only to the Capacity and ExternalLimited cases. It defaults to 1 elsewhere.
agents::ToolExecutionPolicy policy_of(agents::ToolConcurrency concurrency, std::uint32_t capacity = 1) {
    agents::ToolExecutionPolicy policy;
    policy.concurrency = concurrency;
    policy.capacity = capacity;
    return policy;
}

struct OverlapCase {
    const char* name;
    agents::ToolConcurrency concurrency;
    std::uint32_t capacity;
    const char* key_template;
    std::vector<std::string> paths;  // one call per path
    // The highest number of bodies expected inside at once.
    int peak;
};

class PolicyOverlap : public ::testing::TestWithParam<OverlapCase> {};

TEST_P(PolicyOverlap, LimitsHowManyCallsRunAtOnce) {
    const OverlapCase& c = GetParam();
    agents::ToolExecutionPolicy policy = policy_of(c.concurrency, c.capacity);
    policy.resource_key_template = c.key_template;
    auto controller = controller_with("search", policy);
    asio::io_context io;
    Probe probe;
    std::vector<Outcome> outcomes(c.paths.size());
    // Every call is queued before io.run(), so all of them ask for admission while the first is
    // still inside.
    for (std::size_t i = 0; i < c.paths.size(); ++i) {
        spawn_call(io, *controller, "search", json{{"path", c.paths[i]}}, body(probe, c.paths[i]), outcomes[i]);
    }
    io.run();
    EXPECT_EQ(probe.peak, c.peak);
    EXPECT_EQ(probe.runs, static_cast<int>(c.paths.size()));
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        ASSERT_TRUE(outcomes[i].result) << outcomes[i].error;
        EXPECT_EQ(*outcomes[i].result, "result of " + c.paths[i]);
    }
    // Waiters are served first come, first served.
    EXPECT_EQ(probe.started, c.paths);
}

// keyed_by_argument expands file:{args.path} to keys a, b and a. The two calls on a take turns
// while b overlaps them, so peak is 2. exclusive_ignores_key serialises even distinct keys, and
// capacity 2 over five calls peaks at 2.
INSTANTIATE_TEST_SUITE_P(
    Contracts, PolicyOverlap,
    ::testing::Values(
        OverlapCase{"reentrant", agents::ToolConcurrency::Reentrant, 1, "tool:{tool}", {"a", "b", "c", "d"}, 4},
        OverlapCase{"keyed_exclusive", agents::ToolConcurrency::KeyedExclusive, 1, "tool:{tool}", {"a", "b", "c"}, 1},
        OverlapCase{"keyed_by_argument", agents::ToolConcurrency::KeyedExclusive, 1, "file:{args.path}", {"a", "b", "a"}, 2},
        OverlapCase{"exclusive_ignores_key", agents::ToolConcurrency::Exclusive, 1, "file:{args.path}", {"a", "b", "c"}, 1},
        OverlapCase{"capacity", agents::ToolConcurrency::Capacity, 2, "tool:{tool}", {"a", "b", "c", "d", "e"}, 2},
        OverlapCase{"external_capacity", agents::ToolConcurrency::ExternalLimited, 3, "tool:{tool}", {"a", "b", "c", "d"}, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// Identical calls made while one is in flight attach to it and all receive its result.
TEST(SingleFlight, IdenticalCallsShareOneExecution) {
    auto controller = controller_with("fetch", policy_of(agents::ToolConcurrency::SingleFlight));
    asio::io_context io;
    Probe probe;
    std::vector<Outcome> same(3);
    Outcome other;
    for (auto& out : same) spawn_call(io, *controller, "fetch", json{{"url", "x"}, {"n", 1}}, body(probe, "x"), out);
    // Member order does not make a call different.
    Outcome reordered;
    spawn_call(io, *controller, "fetch", json{{"n", 1}, {"url", "x"}}, body(probe, "x"), reordered);
    spawn_call(io, *controller, "fetch", json{{"url", "y"}, {"n", 1}}, body(probe, "y"), other);
    io.run();
    // Four calls for url x made one execution, and the y call made its own.
    EXPECT_EQ(probe.runs, 2);
    for (auto* out : {&same[0], &same[1], &same[2], &reordered}) {
        ASSERT_TRUE(out->result) << out->error;
        EXPECT_EQ(*out->result, "result of x");
    }
    EXPECT_EQ(other.result.value_or(""), "result of y");
}

// The 20 ms wait keeps the first call in flight, so the second arrives in time to join it.
asio::awaitable<std::string> failing_body(std::atomic<int>& runs) {
    ++runs;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(20ms);
    co_await timer.async_wait(asio::use_awaitable);
    throw std::runtime_error("backend down");
}

TEST(SingleFlight, JoinersShareTheFailure) {
    auto controller = controller_with("fetch", policy_of(agents::ToolConcurrency::SingleFlight));
    asio::io_context io;
    std::atomic<int> runs{0};
    std::vector<Outcome> outcomes(2);
    for (auto& out : outcomes) spawn_call(io, *controller, "fetch", json::object(), [&runs] { return failing_body(runs); }, out);
    io.run();
    // The joiner received the leader's failure instead of running the body again.
    EXPECT_EQ(runs.load(), 1);
    for (const auto& out : outcomes) {
        EXPECT_FALSE(out.result);
        EXPECT_EQ(out.error, "backend down");
    }
}

// Waits without holding up the executor.
asio::awaitable<void> pause(std::chrono::milliseconds length) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(length);
    co_await timer.async_wait(asio::use_awaitable);
}

// A body that runs until its run's token is cancelled, then says the run stopped.
asio::awaitable<std::string> until_stopped(std::atomic<int>& runs, std::shared_ptr<CancelToken> token) {
    ++runs;
    while (!token->is_cancelled()) co_await pause(2ms);
    // The message starts with RUN_CANCELLED_PREFIX and carries the token's stop reason.
    throw core::CancelledException(std::string(core::RUN_CANCELLED_PREFIX) + "while the tool ran", token->reason());
}

TEST(SingleFlight, AJoinerOutlivesTheStopOfTheRunItJoined) {
    // The leader's run stops; the joiner's does not: the joiner runs the call
    // itself rather than report its run stopped.
    auto controller = controller_with("fetch", policy_of(agents::ToolConcurrency::SingleFlight));
    asio::io_context io;
    std::atomic<int> runs{0};
    Probe probe;
    auto leader_token = std::make_shared<CancelToken>();
    Outcome leader, joiner;
    spawn_call(io, *controller, "fetch", json::object(), [&] { return until_stopped(runs, leader_token); }, leader,
               leader_token);
    spawn_call(io, *controller, "fetch", json::object(), body(probe, "joiner"), joiner);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await pause(10ms);
            // Cancelled after 10 ms with a deadline reason, while the joiner is attached to the
            // leader's execution.
            leader_token->cancel(core::StopReason::deadline);
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(leader.cancelled) << leader.error;
    EXPECT_FALSE(joiner.cancelled);
    EXPECT_EQ(joiner.result.value_or(joiner.error), "result of joiner");
    // One leader body plus one joiner body: the joiner ran its own body after the leader's
    // execution was stopped.
    EXPECT_EQ(runs.load() + probe.runs, 2);
}

// Call 0 runs and call 1 waits as the single pending call. Call 2 would make two pending, so it is
// refused at once and its body never starts.
TEST(Waiting, MaxPendingRefusesTheCallThatWouldOverflowTheQueue) {
    agents::ToolExecutionPolicy policy = policy_of(agents::ToolConcurrency::KeyedExclusive);
    policy.max_pending = 1;
    auto controller = controller_with("write", policy);
    asio::io_context io;
    Probe probe;
    std::vector<Outcome> outcomes(3);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        spawn_call(io, *controller, "write", json::object(), body(probe, std::to_string(i)), outcomes[i]);
    }
    io.run();
    EXPECT_TRUE(outcomes[0].result);
    EXPECT_TRUE(outcomes[1].result);
    EXPECT_TRUE(outcomes[2].refused);
    // The refusal names the policy field that caused it.
    EXPECT_NE(outcomes[2].error.find("max_pending"), std::string::npos) << outcomes[2].error;
    EXPECT_EQ(probe.started, (std::vector<std::string>{"0", "1"}));
}

TEST(Waiting, ZeroMaxPendingRefusesWhileBusy) {
    // With Exclusive and max_pending 0, a call is admitted only while nothing runs. The second
    // call arrives while the first is inside and is refused.
    agents::ToolExecutionPolicy policy = policy_of(agents::ToolConcurrency::Exclusive);
    policy.max_pending = 0;
    auto controller = controller_with("write", policy);
    asio::io_context io;
    Probe probe;
    std::vector<Outcome> outcomes(2);
    for (auto& out : outcomes) spawn_call(io, *controller, "write", json::object(), body(probe, "w"), out);
    io.run();
    EXPECT_TRUE(outcomes[0].result);
    EXPECT_TRUE(outcomes[1].refused);
    EXPECT_EQ(probe.runs, 1);
}

TEST(Waiting, QueueTimeoutRefusesAndTheSlotStaysUsable) {
    agents::ToolExecutionPolicy policy = policy_of(agents::ToolConcurrency::KeyedExclusive);
    // late waits behind holder for at most 30 ms before being refused.
    policy.queue_timeout_ms = 30;
    auto controller = controller_with("write", policy);
    asio::io_context io;
    Probe probe;
    std::atomic<bool> release{false};
    Outcome holder, late;
    spawn_call(io, *controller, "write", json::object(), body(probe, "holder", &release), holder);
    spawn_call(io, *controller, "write", json::object(), body(probe, "late"), late);
    // Let the holder go once the waiter has given up.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            // Polls every 5 ms until late has ended in any way, then releases holder. holder
            // therefore outlasts the queue timeout.
            while (!late.refused && late.error.empty()) {
                timer.expires_after(5ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
            release = true;
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(holder.result);
    EXPECT_TRUE(late.refused) << late.error;
    EXPECT_NE(late.error.find("queue_timeout_ms"), std::string::npos);
    // late's body never started.
    EXPECT_EQ(probe.runs, 1);

    // Nothing is left behind: the next call is admitted at once.
    Outcome next;
    spawn_call(io, *controller, "write", json::object(), body(probe, "next", nullptr, 1ms), next);
    // run() returned once the context ran out of work, and restart is needed before it will run
    // again.
    io.restart();
    io.run();
    EXPECT_TRUE(next.result);
}

TEST(Waiting, CancellingTheRunEndsTheWaitAndTheToolNeverRuns) {
    auto controller = controller_with("write", policy_of(agents::ToolConcurrency::KeyedExclusive));
    asio::io_context io;
    Probe probe;
    std::atomic<bool> release{false};
    auto token = std::make_shared<core::CancelToken>();
    Outcome holder, waiter;
    spawn_call(io, *controller, "write", json::object(), body(probe, "holder", &release), holder);
    spawn_call(io, *controller, "write", json::object(), body(probe, "waiter"), waiter, token);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await pause(10ms);
            // Cancelled while the waiter is still queued behind holder.
            token->cancel();
            while (!waiter.cancelled && waiter.error.empty()) co_await pause(5ms);
            release = true;
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(holder.result);
    EXPECT_TRUE(waiter.cancelled) << waiter.error;
    // rfind with position 0 matches only at the start, so the message must begin with the
    // run-cancelled prefix.
    EXPECT_EQ(waiter.error.rfind(core::RUN_CANCELLED_PREFIX, 0), 0U) << waiter.error;
    EXPECT_EQ(probe.started, std::vector<std::string>{"holder"});
}

TEST(Waiting, TheBodysFailureFreesTheSlot) {
    auto controller = controller_with("write", policy_of(agents::ToolConcurrency::KeyedExclusive));
    asio::io_context io;
    std::atomic<int> runs{0};
    Probe probe;
    Outcome failed, after;
    spawn_call(io, *controller, "write", json::object(), [&runs] { return failing_body(runs); }, failed);
    spawn_call(io, *controller, "write", json::object(), body(probe, "after"), after);
    io.run();
    // The body's exception reaches the caller unchanged, and the slot it held is released for
    // after.
    EXPECT_EQ(failed.error, "backend down");
    EXPECT_TRUE(after.result);
}

// Two runs on their own threads and contexts, as two engines would run them.
void run_on_two_threads(agents::ToolExecutionController& first, agents::ToolExecutionController& second, Probe& probe) {
    // Each thread owns its io_context. Only the controllers and the mutex-guarded probe are shared
    // between threads.
    auto worker = [&probe](agents::ToolExecutionController& controller, std::string side) {
        asio::io_context io;
        std::vector<Outcome> outcomes(3);
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            spawn_call(io, controller, "db", json::object(), body(probe, side + std::to_string(i), nullptr, 15ms), outcomes[i]);
        }
        io.run();
        for (const auto& out : outcomes) EXPECT_TRUE(out.result) << out.error;
    };
    // std::thread copies its arguments, so std::ref is needed for the worker to receive the
    // controller by reference.
    std::thread a(worker, std::ref(first), "a");
    std::thread b(worker, std::ref(second), "b");
    a.join();
    b.join();
}

TEST(SharedLimits, OneControllerServesTwoEnginesWithOneLimit) {
    auto controller = controller_with("db", policy_of(agents::ToolConcurrency::KeyedExclusive));
    Probe probe;
    run_on_two_threads(*controller, *controller, probe);
    // Peak 1 across both threads: the key's limit holds across separate io_contexts.
    EXPECT_EQ(probe.peak, 1);
    EXPECT_EQ(probe.runs, 6);
}

TEST(SharedLimits, ControllersOfOneRegistryShareItsLimits) {
    auto shared = controller_with("db", policy_of(agents::ToolConcurrency::KeyedExclusive));
    // twin is built from shared's registry, so it shares its limits. This shows the limits follow
    // the registry rather than the controller object.
    agents::ToolExecutionController twin(agents::ToolExecutionControllerConfig{shared->policies(), nullptr, nullptr});
    Probe probe;
    run_on_two_threads(*shared, twin, probe);
    EXPECT_EQ(probe.peak, 1);
}

TEST(SharedLimits, SeparateRegistriesKeepSeparateLimits) {
    auto first = controller_with("db", policy_of(agents::ToolConcurrency::KeyedExclusive));
    auto second = controller_with("db", policy_of(agents::ToolConcurrency::KeyedExclusive));
    Probe probe;
    std::atomic<bool> release{false};
    asio::io_context io;
    Outcome a, b;
    // Both bodies stay inside until released, and release comes only once both have started. That
    // proves the two registries let them overlap.
    spawn_call(io, *first, "db", json::object(), body(probe, "a", &release), a);
    spawn_call(io, *second, "db", json::object(), body(probe, "b", &release), b);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            while (probe.runs < 2) {
                timer.expires_after(2ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
            release = true;
        },
        asio::detached);
    io.run();
    EXPECT_EQ(probe.peak, 2);
}

// An empty config and the process default both serialise calls to a tool with no registered
// policy, so peak is 1.
TEST(Defaults, AControllerWithoutRegistryAndTheProcessDefaultSerialiseEachTool) {
    agents::ToolExecutionController bare(agents::ToolExecutionControllerConfig{});
    for (agents::ToolExecutionController* controller : {&bare, &agents::default_tool_execution_controller()}) {
        asio::io_context io;
        Probe probe;
        std::vector<Outcome> outcomes(3);
        for (auto& out : outcomes) spawn_call(io, *controller, "anything", json::object(), body(probe, "x", nullptr, 5ms), out);
        io.run();
        EXPECT_EQ(probe.peak, 1);
        EXPECT_EQ(probe.runs, 3);
    }
}

TEST(Quota, ExternalLimitedSpacesStartsByItsWindow) {
    // Capacity 10 does not bind here. The window does: at most 2 starts in any 80 ms.
    agents::ToolExecutionPolicy policy = policy_of(agents::ToolConcurrency::ExternalLimited, 10);
    policy.external.requests_per_window = 2;
    policy.external.window_ms = 80;
    auto controller = controller_with("api", policy);
    asio::io_context io;
    std::vector<std::chrono::steady_clock::time_point> starts;
    std::vector<Outcome> outcomes(3);
    for (auto& out : outcomes) {
        spawn_call(io, *controller, "api", json::object(),
                   [&starts]() -> asio::awaitable<std::string> {
                       // Each body records when the controller let it start.
                       starts.push_back(std::chrono::steady_clock::now());
                       co_return "ok";
                   },
                   out);
    }
    io.run();
    ASSERT_EQ(starts.size(), 3U);
    for (const auto& out : outcomes) EXPECT_TRUE(out.result) << out.error;
    // The third start had to wait for the first to leave the window.
    EXPECT_GE(starts[2] - starts[0], 80ms);
}

struct KeyCase {
    // KeyCase holds the template, the call's arguments and the key expected from the tool name
    // search.
    const char* key_template;
    json args;
    const char* key;
};

class ResourceKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(ResourceKey, ExpandsToolAndArguments) {
    EXPECT_EQ(agents::expand_resource_key(GetParam().key_template, "search", GetParam().args), GetParam().key);
}

// {tool} becomes the tool name. {args.x} becomes a string member's text or any other value's
// compact JSON. A missing member or non-object arguments expand to nothing, an unclosed brace
// stays literal, and placeholders may repeat.
INSTANTIATE_TEST_SUITE_P(
    Templates, ResourceKey,
    ::testing::Values(KeyCase{"tool:{tool}", json::object(), "tool:search"},
                      KeyCase{"{tool}/{args.path}", json{{"path", "/tmp/x"}}, "search//tmp/x"},
                      KeyCase{"n={args.n}", json{{"n", 3}}, "n=3"},
                      KeyCase{"obj={args.o}", json{{"o", {{"a", 1}}}}, "obj={\"a\":1}"},
                      KeyCase{"missing={args.nope}", json{{"n", 3}}, "missing="},
                      KeyCase{"not an object={args.n}", json::array({1}), "not an object="},
                      KeyCase{"unclosed {args.n", json{{"n", 3}}, "unclosed {args.n"},
                      KeyCase{"{tool}{tool}", json(), "searchsearch"}));

}  // namespace
}  // namespace tovaline
