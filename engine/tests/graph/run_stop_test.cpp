// A run's one stop signal: the caller's token, the budget token and the
// deadline merged into the token every call below the run waits on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "graph/test_nodes.hpp"
#include "tovaline/core/run_stop_signal.hpp"
#include "tovaline/checkpoint/in_memory_checkpoint_store.hpp"
#include "tovaline/core/runtime.hpp"
#include "tovaline/graph/engine.hpp"
#include "tovaline/graph/errors.hpp"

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

TEST(RunStopSignal, NothingToWatchMeansNoTimerButATokenTheRunCanStopItselfWith) {
    const bool started_before = deadlines().started();
    const std::size_t pending_before = deadlines().pending();
    {
        RunStopSignal quiet(nullptr, nullptr, std::nullopt);
        ASSERT_NE(quiet.token(), nullptr);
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

// The run keeps what it reads of its configuration: tasks on helper threads
// may still build a stop's message after a caller that gave up has returned
// and dropped the configuration it passed.
TEST(RunStopSignal, AStopNamesTheThreadTheRunWasStartedFor) {
    RunRequest request;
    request.config.thread_id = "t";
    request.metadata.set_timeout_ms(50);
    register_lambda_type("drops_the_callers_config", [&request](const std::string&, const NodeInput& input) {
        request.config.thread_id = "reused by the caller";
        if (!input.ctx->stop.cancel_token->wait_for(std::chrono::minutes(10))) throw std::logic_error("never stopped");
        return NodeResult{};
    });
    auto engine = GraphEngine::compile(json::parse(R"({
      "channels": {"n": {}},
      "nodes": {"wait": {"type": "drops_the_callers_config"}},
      "edges": [{"from": "__start__", "to": "wait"}]})"),
                                       NodeContext{});
    try {
        engine->run(request);
        ADD_FAILURE() << "the run finished";
    } catch (const core::RunStopped& stop) {
        const std::string text = dynamic_cast<const std::exception&>(stop).what();
        EXPECT_EQ(text.rfind("run deadline passed (thread 't', step 0)", 0), 0u) << text;
    }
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

// A failure that must not be retried (a Python KeyboardInterrupt) fails the
// run at once: the step's tasks not started yet never start, those running see
// their run's token cancelled, and the caller gets that failure, not a stop.
class EndsTheRun : public std::runtime_error, public NotRetryable {
public:
    EndsTheRun() : std::runtime_error("ends the run") {}
};

struct StepOfFour {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> started;
    std::vector<int> saw_stop;
};

std::unique_ptr<GraphEngine> four_tasks_the_first_ending_the_run(StepOfFour& step, std::size_t wait_for_started) {
    register_lambda_type("send_four", [](const std::string&, const NodeInput&) {
        NodeResult result;
        for (int i = 0; i < 4; ++i) result.sends.push_back(Send{"work", json{{"i", i}}, ""});
        return result;
    });
    // Task 0, the first the run's thread takes, fails once `wait_for_started`
    // tasks have begun; the others wait, far longer than any test, for their run to stop.
    register_lambda_type("work_or_end", [&step, wait_for_started](const std::string&, const NodeInput& input) {
        const int i = input.state->value("i").get<int>();
        std::unique_lock lock(step.mutex);
        step.started.push_back(i);
        step.changed.notify_all();
        if (i == 0) {
            step.changed.wait_for(lock, std::chrono::seconds(30), [&] { return step.started.size() == wait_for_started; });
            throw EndsTheRun();
        }
        lock.unlock();
        const bool stopped = input.ctx->stop.cancel_token && input.ctx->stop.cancel_token->wait_for(std::chrono::seconds(30));
        lock.lock();
        if (stopped) step.saw_stop.push_back(i);
        return NodeResult{};
    });
    return GraphEngine::compile(json::parse(R"({
      "channels": {"i": {}},
      "nodes": {"fan": {"type": "send_four"}, "work": {"type": "work_or_end"}},
      "edges": [{"from": "__start__", "to": "fan"}]})"),
                                NodeContext{});
}

TEST(RunStopSignal, AFailureThatEndsTheRunStopsTheRestOfItsStep) {
    for (const std::size_t workers : {1u, 4u}) {
        SCOPED_TRACE(workers);
        StepOfFour step;
        auto engine = four_tasks_the_first_ending_the_run(step, workers);
        engine->set_worker_count(workers);
        RunConfig config;  // no caller token, no deadline: nothing outside can stop the run
        config.thread_id = "t";
        try {
            engine->run({config});
            ADD_FAILURE() << "the run finished";
        } catch (const NodeExecutionError& failure) {
            EXPECT_THROW(std::rethrow_exception(failure.inner()), EndsTheRun);
        }
        std::sort(step.started.begin(), step.started.end());
        std::sort(step.saw_stop.begin(), step.saw_stop.end());
        EXPECT_EQ(step.started, workers == 1 ? std::vector<int>{0} : std::vector<int>({0, 1, 2, 3}));
        EXPECT_EQ(step.saw_stop, workers == 1 ? std::vector<int>{} : std::vector<int>({1, 2, 3}));
    }
}

// A stop that lands just after a step's last task returned: the step is
// either saved or its finished task's result kept, whichever moment the
// stop picks. A helper thread cancels the run a swept number of nanoseconds
// after the node returns, so that some stops land between the run's looks
// at its stop as the step ends.
struct StopAfterReturn {
    std::atomic<bool> returned{false};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> quit{false};
    std::atomic<std::int64_t> delay_ns{0};
    std::shared_ptr<CancelToken> token;  // set before each run, read by the helper once `returned`
};

TEST(RunStopSignal, AStopAsAStepEndsNeverLosesItsFinishedTask) {
    StopAfterReturn stop;
    register_lambda_type("returns_then_stopped", [&stop](const std::string&, const NodeInput&) {
        NodeResult result;
        result.writes.push_back(test_nodes::write("n", 1));
        stop.returned.store(true, std::memory_order_release);
        return result;
    });
    std::thread canceller([&stop] {
        while (!stop.quit.load(std::memory_order_acquire)) {
            if (!stop.returned.load(std::memory_order_acquire)) continue;
            const auto at = Clock::now() + std::chrono::nanoseconds(stop.delay_ns.load(std::memory_order_relaxed));
            while (Clock::now() < at) {
            }
            stop.token->cancel();
            stop.returned.store(false, std::memory_order_relaxed);
            stop.cancelled.store(true, std::memory_order_release);
        }
    });
    auto store = std::make_shared<checkpoint::InMemoryCheckpointStore>();
    auto engine = GraphEngine::compile(json::parse(R"({
      "channels": {"n": {}},
      "nodes": {"a": {"type": "returns_then_stopped"}},
      "edges": [{"from": "__start__", "to": "a"}]})"),
                                       NodeContext{}, store);
    int stopped_after_return = 0;
    int lost = 0;
    for (int i = 0; i < 20000 && lost == 0; ++i) {
        const std::string thread = "t" + std::to_string(i);
        stop.token = token();
        stop.delay_ns.store((i % 2000) * 2, std::memory_order_relaxed);
        RunConfig config;
        config.thread_id = thread;
        config.cancel_token = stop.token;
        bool threw = false;
        try {
            engine->run({config});
        } catch (const core::RunStopped&) {
            threw = true;
        }
        while (!stop.cancelled.load(std::memory_order_acquire)) {
        }
        stop.cancelled.store(false, std::memory_order_relaxed);
        if (!threw) continue;
        ++stopped_after_return;
        const auto latest = store->load_latest(thread);
        ASSERT_TRUE(latest);
        const bool step_saved = latest->step == 0;
        const bool result_kept = !store->get_writes(thread, latest->id).empty();
        if (!step_saved && !result_kept) ++lost;
    }
    stop.quit.store(true, std::memory_order_release);
    canceller.join();
    EXPECT_EQ(lost, 0) << "of " << stopped_after_return << " runs stopped after their node returned";
}

}  // namespace
