// A run's one stop signal: the caller's token, the budget token and the
// deadline merged into the token every call below the run waits on.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "graph/test_nodes.hpp"
#include "tovaline/core/run_stop_signal.hpp"
#include "tovaline/core/runtime.hpp"
#include "tovaline/graph/engine.hpp"

using namespace tovaline;
using namespace tovaline::graph;
using core::CancelToken;
using core::RunStopSignal;
using core::StopReason;
using test_nodes::register_lambda_type;

namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<CancelToken> token() { return std::make_shared<CancelToken>(); }

core::DeadlineTimers& deadlines() { return core::Runtime::instance().deadlines(); }

TEST(RunStopSignal, RemembersWhichSourceStoppedTheRun) {
    auto caller = token();
    auto budget = token();
    {
        RunStopSignal signal(caller, budget, std::nullopt);
        budget->cancel();
        EXPECT_EQ(signal.reason(), StopReason::budget);
        caller->cancel();
        EXPECT_EQ(signal.reason(), StopReason::budget) << "the first reason wins";
    }
    RunStopSignal by_caller(caller, token(), Clock::now() + std::chrono::hours(1));
    EXPECT_EQ(by_caller.reason(), StopReason::cancelled) << "a token cancelled before admission stops the run at once";

    RunStopSignal by_deadline(token(), token(), Clock::now() + std::chrono::milliseconds(20));
    EXPECT_TRUE(by_deadline.token()->wait_for(std::chrono::seconds(30)));
    EXPECT_EQ(by_deadline.reason(), StopReason::deadline);

    RunStopSignal passed(nullptr, nullptr, Clock::now() - std::chrono::seconds(1));
    EXPECT_EQ(passed.reason(), StopReason::deadline);
}

TEST(RunStopSignal, NothingToWatchMeansNoTokenAndNoTimer) {
    const bool started_before = deadlines().started();
    const std::size_t pending_before = deadlines().pending();
    {
        RunStopSignal quiet(nullptr, nullptr, std::nullopt);
        EXPECT_EQ(quiet.token(), nullptr);
        EXPECT_FALSE(quiet.stopped());
        RunStopSignal cancellable(token(), nullptr, std::nullopt);
        ASSERT_NE(cancellable.token(), nullptr);
        RunStopSignal endless(nullptr, nullptr, Clock::time_point::max());  // a saturated timeout
        EXPECT_EQ(deadlines().pending(), pending_before);
    }
    EXPECT_EQ(deadlines().started(), started_before) << "no deadline, no timer thread";
}

TEST(RunStopSignal, EndingTheRunDisarmsItsTimer) {
    const std::size_t before = deadlines().pending();
    std::weak_ptr<CancelToken> watched;
    {
        RunStopSignal signal(nullptr, nullptr, Clock::now() + std::chrono::hours(1));
        watched = signal.token();
        EXPECT_EQ(deadlines().pending(), before + 1);
    }
    EXPECT_EQ(deadlines().pending(), before);
    EXPECT_TRUE(watched.expired());
}

// ---- through the engine ------------------------------------------------------

// A node that waits on its run's token, as a call in flight does, for far
// longer than any test: only the run's stop signal ends it.
void register_waiting_node() {
    register_lambda_type("wait_for_stop", [](const std::string&, const NodeInput& input) {
        const auto& stop = input.ctx->stop.cancel_token;
        if (!stop) throw std::logic_error("the run has no token to wait on");
        if (!stop->wait_for(std::chrono::minutes(10))) throw std::logic_error("never stopped");
        return NodeResult{};
    });
}

std::unique_ptr<GraphEngine> waiting_engine() {
    register_waiting_node();
    return GraphEngine::compile(json::parse(R"({
      "channels": {"n": {}},
      "nodes": {"wait": {"type": "wait_for_stop"}},
      "edges": [{"from": "__start__", "to": "wait"}]})"),
                                NodeContext{});
}

std::string stop_text(GraphEngine& engine, const RunConfig& config, const RunMetadata& metadata) {
    try {
        engine.run({config, metadata});
    } catch (const core::RunStopped& stop) {
        return dynamic_cast<const std::exception&>(stop).what();
    } catch (const std::exception& other) {
        return std::string("not a stop: ") + other.what();
    }
    return "finished";
}

TEST(RunStopSignal, DeadlineAndBudgetReachANodeWaitingOnItsToken) {
    auto engine = waiting_engine();
    RunConfig config;
    config.thread_id = "t";
    config.cancel_token = token();  // the caller's: never cancelled here

    RunMetadata deadline;
    deadline.set_timeout_ms(50);
    EXPECT_EQ(stop_text(*engine, config, deadline).rfind("run deadline passed (thread 't', step 0)", 0), 0u);

    RunMetadata budget;
    budget.budget_cancel_token = token();
    std::thread spender([budget_token = budget.budget_cancel_token] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        budget_token->cancel();
    });
    const std::string budget_text = stop_text(*engine, config, budget);
    spender.join();
    EXPECT_EQ(budget_text.rfind("run cancelled by its budget token", 0), 0u) << budget_text;
    EXPECT_FALSE(config.cancel_token->is_cancelled()) << "the caller's token is the caller's own";
    EXPECT_EQ(deadlines().pending(), 0u) << "every finished run disarmed its timer";
}

TEST(RunStopSignal, NestedRunStopsOnItsParentsDeadline) {
    register_waiting_node();
    json inner = json::parse(R"({
      "channels": {"n": {}},
      "nodes": {"wait": {"type": "wait_for_stop"}},
      "edges": [{"from": "__start__", "to": "wait"}]})");
    json outer = json::parse(R"({
      "channels": {"n": {}},
      "nodes": {"sub": {"type": "subgraph"}},
      "edges": [{"from": "__start__", "to": "sub"}]})");
    outer["nodes"]["sub"]["config"] = {{"graph", inner}};
    auto engine = GraphEngine::compile(outer, NodeContext{});
    RunConfig config;
    config.thread_id = "t";
    RunMetadata metadata;
    metadata.set_timeout_ms(50);
    const std::size_t armed_before = deadlines().pending();
    EXPECT_EQ(stop_text(*engine, config, metadata).rfind("run deadline passed (thread 't', step 0)", 0), 0u);
    EXPECT_EQ(deadlines().pending(), armed_before);
}

}  // namespace
