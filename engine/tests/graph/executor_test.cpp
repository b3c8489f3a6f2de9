/*
 * Tests for the graph engine. Each test compiles a JSON graph definition and runs it through
 * GraphEngine's synchronous or awaitable run, then checks outputs, execution traces, events,
 * errors and saved checkpoints. The node types these graphs use are lambdas registered in
 * process-wide registries by register_types, and compile calls it before every compile so the
 * types are always in place. config builds the RunConfig every run needs. Tests that pass an
 * InMemoryCheckpointStore also read, update and fork the saved state through ThreadHistory, and
 * resume paused threads from it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <thread>

#include "graph/test_nodes.hpp"
#include "tovaline/core/run_cancellation.hpp"
#include "tovaline/graph/engine.hpp"
#include "tovaline/graph/errors.hpp"
#include "tovaline/checkpoint/in_memory_checkpoint_store.hpp"
#include "tovaline/graph/registries.hpp"
#include "tovaline/graph/run_observer.hpp"
#include "tovaline/graph/thread_history.hpp"

using namespace tovaline;
using namespace tovaline::graph;
using tovaline::json;
using test_nodes::register_lambda_type;
using test_nodes::write;

namespace {

// Node types shared by the tests below; each reads its behaviour from the state.
void register_types() {
    // Appends its own name to "log".
    register_lambda_type("log", [](const std::string& name, const NodeInput&) {
        NodeResult r;
        // The node's own name is the value written, so in an append channel the log records the
        // order in which nodes ran.
        r.writes.push_back(write("log", name));
        return r;
    });
    // Adds one to "n".
    register_lambda_type("count", [](const std::string&, const NodeInput& in) {
        NodeResult r;
        // Reads n from the state this task saw. From the default of 0, the first run writes 1, and
        // each later step adds one more.
        r.writes.push_back(write("n", in.state->value("n").get<int>() + 1));
        return r;
    });
    // Sends one "worker" task per item of "items".
    register_lambda_type("fan_out", [](const std::string&, const NodeInput& in) {
        NodeResult r;
        // Each Send targets "worker" with an input holding only "item", and its last field is left
        // as an empty string. Four items give four worker tasks in the same step.
        for (const auto& item : in.state->value("items")) r.sends.push_back(Send{"worker", json{{"item", item}}, ""});
        return r;
    });
    // Appends its Send input's item, doubled, to "log".
    register_lambda_type("double_item", [](const std::string&, const NodeInput& in) {
        NodeResult r;
        // "item" comes from the Send's own input, not from a declared channel. For example, item 3
        // writes 6.
        r.writes.push_back(write("log", in.state->value("item").get<int>() * 2));
        return r;
    });
    // Jumps to the node named in "jump" with a Command.
    register_lambda_type("jump", [](const std::string& name, const NodeInput& in) {
        NodeResult r;
        // The Command's first field names the next node, which replaces the static edges. Its
        // write list carries the log write, so the jumping node still logs its name.
        r.command = Command{in.state->value("jump").get<std::string>(), {write("log", name)}};
        return r;
    });
    register_lambda_type("fail", [](const std::string&, const NodeInput&) -> NodeResult {
        // A plain exception counts as a node failure, so the engine wraps it in NodeExecutionError
        // and applies the node's retry policy, if it has one.
        throw std::logic_error("boom");
    });
    register_lambda_type("pause", [](const std::string&, const NodeInput&) -> NodeResult {
        // NodeInterrupt pauses the run instead of failing it. The json given here becomes the
        // result's interrupt_value.
        throw NodeInterrupt("approve?", json{{"amount", 5}});
    });
}

// With no store the engine saves no checkpoints, and RunResult::checkpoint_id stays empty, as the
// first test checks.
std::unique_ptr<GraphEngine> compile(const char* definition, std::shared_ptr<checkpoint::CheckpointStore> store = {}) {
    register_types();
    return GraphEngine::compile(json::parse(definition), NodeContext{}, std::move(store));
}

// A chain of three log nodes. "log" appends each write to a list that starts empty. "n" has no
// reducer and none of these nodes touch it.
constexpr const char* LINEAR = R"({
  "channels": {"log": {"reducer": "append", "default": []}, "n": {"default": 0}},
  "nodes": {"a": {"type": "log"}, "b": {"type": "log"}, "c": {"type": "log"}},
  "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"}, {"from": "b", "to": "c"},
            {"from": "c", "to": "__end__"}]})";

// The thread id also keys a run's checkpoints in a store. Tests that share a store or run
// concurrently pass distinct ids so their states stay apart.
RunConfig config(std::string thread = "t") {
    RunConfig c;
    c.thread_id = std::move(thread);
    return c;
}

}  // namespace

TEST(Executor, LinearGraphRunsInOrderAndCountsVersions) {
    auto engine = compile(LINEAR);
    // The braces build a RunRequest from the config alone, with no sink, metadata or resume
    // request.
    RunResult result = engine->run({config()});
    EXPECT_EQ(result.output["log"], json::parse(R"(["a", "b", "c"])"));
    EXPECT_EQ(result.execution_trace, (std::vector<std::string>{"a", "b", "c"}));
    // The output's "_tovaline" entry carries run bookkeeping. The flag is false here because the
    // chain reaches __end__ long before any step limit.
    EXPECT_FALSE(result.output["_tovaline"]["max_steps_exhausted"].get<bool>());
    EXPECT_TRUE(result.checkpoint_id.empty());  // no store, no checkpoints
}

// Notes the input each run's configuration holds when the run's result is ready.
class InputNotingObserver final : public RunObserver {
public:
    void input_admitted(const RunConfig&, const RunMetadata&, bool) const override {}
    void checkpoint_published(const RunMetadata&, const checkpoint::Checkpoint&) const override {}
    // Reads config.input at the moment the result is ready. This lets the test see whether a
    // request that was moved in still holds its input then.
    void result_ready(const RunConfig& config, const RunMetadata&, const RunResult&) const override {
        inputs.push_back(config.input);
    }
    void run_ended(const RunConfig&, const RunMetadata&, std::exception_ptr) const noexcept override {}

    // The observer hooks are const member functions, so the list they fill must be mutable.
    mutable std::vector<json> inputs;
};

TEST(Executor, ARequestHandedOverRunsAsALentOneAndObserversStillSeeItsInput) {
    auto engine = compile(LINEAR);
    const json input{{"log", json::array({"x"})}, {"n", 2}};
    RunRequest lent{config()};
    lent.config.input = input;
    const RunResult from_lent = engine->run(lent);
    EXPECT_EQ(lent.config.input, input);  // a lent request is only read

    RunRequest handed{config()};
    handed.config.input = input;
    // Moving the request hands it over to the engine. The result must still match the lent run's
    // result exactly.
    const RunResult from_handed = engine->run(std::move(handed));
    EXPECT_EQ(from_handed.output, from_lent.output);
    // The append reducer adds the input's "x" before the three nodes write, giving x, a, b, c. The
    // input's n = 2 plays no part in this.
    EXPECT_EQ(from_handed.output["log"], json::parse(R"(["x", "a", "b", "c"])"));

    // An observer is told the configuration after the run: its input is not taken.
    auto observer = std::make_shared<InputNotingObserver>();
    engine->add_run_observer("inputs", observer);
    RunRequest observed{config()};
    observed.config.input = input;
    EXPECT_EQ(engine->run(std::move(observed)).output, from_lent.output);
    // Exactly one entry, equal to the input, shows that the input was still in the handed-over
    // config when result_ready was called.
    EXPECT_EQ(observer->inputs, std::vector<json>{input});
}

TEST(Executor, NodeInterceptorsWrapEveryNodeCallAndMayAnswerForIt) {
    auto engine = compile(LINEAR);
    auto interceptors = std::make_shared<NodeInterceptors>();
    std::vector<std::string> seen;
    // Added first, this interceptor wraps the second one. It sees every call, including the one
    // the second answers without running the node, and appends "!" to whatever comes back. That is
    // why "skipped" appears as "skipped!".
    interceptors->add([&](NodeInput input, NodeInterceptors::Next next) -> asio::awaitable<NodeResult> {
        seen.push_back("step " + std::to_string(input.ctx->identity.step));
        NodeResult result = co_await next(input);
        for (auto& change : result.writes) change.value = change.value.get<std::string>() + "!";
        co_return result;
    });
    interceptors->add([](NodeInput input, NodeInterceptors::Next next) -> asio::awaitable<NodeResult> {
        // Steps count from 0, so step 1 is b in the chain. Every other step passes straight
        // through to the node.
        if (input.ctx->identity.step != 1) co_return co_await next(input);
        NodeResult instead;  // the second node does not run
        instead.writes.push_back(write("log", "skipped"));
        co_return instead;
    });
    engine->set_node_interceptors(interceptors);
    RunResult result = engine->run({config()});
    EXPECT_EQ(result.output["log"], json::parse(R"(["a!", "skipped!", "c!"])"));
    // Three entries: the outer interceptor ran at every step, even the one where b's node never
    // ran.
    EXPECT_EQ(seen.size(), 3U);
}

TEST(Executor, LoopStopsAtMaxStepsAndSaysSo) {
    auto engine = compile(R"({
      "channels": {"n": {"default": 0}},
      "nodes": {"inc": {"type": "count"}},
      "edges": [{"from": "__start__", "to": "inc"}, {"from": "inc", "to": "inc"}]})");
    RunConfig c = config();
    // inc loops to itself with no way out, so the step limit is what ends the run. Seven steps of
    // one task each leave n = 7, and the flag reports that the limit was hit.
    c.max_steps = 7;
    RunResult result = engine->run({c});
    EXPECT_EQ(result.output["n"], 7);
    EXPECT_TRUE(result.output["_tovaline"]["max_steps_exhausted"].get<bool>());
    // A negative limit is rejected as an invalid argument rather than being treated as "no limit".
    c.max_steps = -1;
    EXPECT_THROW(engine->run({c}), std::invalid_argument);
}

TEST(Executor, SendFansOutWithOwnInputsAndWritesApplyInTaskOrder) {
    // Only "worker" has an outgoing edge, and no edge leads to __end__. split reaches worker only
    // through its Sends, and after done runs nothing else is scheduled.
    auto engine = compile(R"({
      "channels": {"log": {"reducer": "append"}, "items": {}},
      "nodes": {"split": {"type": "fan_out"}, "worker": {"type": "double_item"}, "done": {"type": "log"}},
      "edges": [{"from": "__start__", "to": "split"}, {"from": "worker", "to": "done"}]})");
    RunConfig c = config();
    c.input = json{{"items", {1, 2, 3, 4}}};
    RunResult result = engine->run({c});
    // Four worker tasks in one step, their writes in send order; "done" runs once.
    EXPECT_EQ(result.output["log"], json::parse(R"([2, 4, 6, 8, "done"])"));
    // Six entries: split, the four worker tasks, and done once.
    EXPECT_EQ(result.execution_trace.size(), 6u);
}

TEST(Executor, CommandOverridesEdgesAndBarrierWaitsForAllSources) {
    auto engine = compile(R"({
      "channels": {"log": {"reducer": "append"}, "jump": {"default": "right"}},
      "nodes": {"start": {"type": "jump"}, "left": {"type": "log"}, "right": {"type": "log"},
                "slow": {"type": "log"}, "join": {"type": "log"}},
      "edges": [{"from": "__start__", "to": "start"}, {"from": "start", "to": "left"},
                {"from": "right", "to": "slow"}, {"from": "__start__", "to": "slow"},
                {"from": ["right", "slow"], "to": "join"}]})");
    // join's edge lists two sources. slow's completion in step 0 is remembered until right
    // completes in step 1, so join is scheduled for step 2. right's edge also sends slow around
    // again in that same step.
    RunResult result = engine->run({config()});
    // Step 0: start, slow. Step 1: right (the jump; "left" is never run).
    // Step 2: slow again and join (right and slow have both completed).
    EXPECT_EQ(result.execution_trace, (std::vector<std::string>{"start", "slow", "right", "slow", "join"}));
}

TEST(Executor, ConditionRoutesAndUnknownRouteKeyIsAnError) {
    register_types();
    // The condition turns state into a route key. From n = 0, inc writes 1, the key is "odd", and
    // node odd logs. odd has no outgoing edge, so the run ends there.
    ConditionRegistry::instance().register_condition("parity", [](const GraphState& s) {
        return s.value("n").get<int>() % 2 == 0 ? std::string("even") : std::string("odd");
    });
    auto engine = compile(R"({
      "channels": {"n": {"default": 0}, "log": {"reducer": "append"}},
      "nodes": {"inc": {"type": "count"}, "odd": {"type": "log"}},
      "edges": [{"from": "__start__", "to": "inc"},
                {"from": "inc", "condition": "parity", "routes": {"odd": "odd", "even": "__end__"}}]})");
    EXPECT_EQ(engine->run({config()}).output["log"], json::array({"odd"}));

    RunConfig c = config();
    c.input = json{{"n", 1}};
    // Starting from n = 1, inc writes 2. The "even" route leads to __end__, so only inc runs.
    EXPECT_EQ(engine->run({c}).execution_trace, std::vector<std::string>{"inc"});

    // The new lambda replaces the old one under the same name, and the already-compiled engine
    // uses it on its next run. "weird" matches no key in the routes.
    ConditionRegistry::instance().register_condition("parity", [](const GraphState&) { return std::string("weird"); });
    try {
        engine->run({config()});
        FAIL() << "routed on an unknown key";
    } catch (const std::runtime_error& e) {
        // The message names the condition, the node it follows, and the key it returned.
        EXPECT_NE(std::string(e.what()).find("condition 'parity' after node 'inc' returned 'weird'"), std::string::npos)
            << e.what();
    }
}

TEST(Executor, NodeFailureIsRetriedThenReportedWithAttempts) {
    // max_retries 2 means two retries after the first try, so three attempts in all. The 1 ms
    // initial delay keeps the test quick.
    auto engine = compile(R"({
      "nodes": {"f": {"type": "fail", "retry_policy": {"max_retries": 2, "initial_delay_ms": 1}}},
      "edges": [{"from": "__start__", "to": "f"}]})");
    try {
        engine->run({config()});
        FAIL() << "no error";
    } catch (const NodeExecutionError& e) {
        EXPECT_EQ(e.node_name(), "f");
        EXPECT_EQ(e.attempts(), 3);
        // inner() keeps the node's original exception, so rethrowing it recovers its type,
        // std::logic_error.
        EXPECT_THROW(std::rethrow_exception(e.inner()), std::logic_error);
    }
}

TEST(Executor, BadWritesAndInputsNameTheCulprit) {
    register_lambda_type("stray", [](const std::string&, const NodeInput&) {
        NodeResult r;
        r.writes.push_back(write("nowhere", 1));
        return r;
    });
    auto engine = compile(R"({"channels": {"n": {}}, "nodes": {"s": {"type": "stray"}}, "edges": [{"from": "__start__", "to": "s"}]})");
    try {
        engine->run({config()});
        FAIL();
    } catch (const NodeExecutionError&) {
        FAIL() << "a bad write is the graph's error, not the node's";
    } catch (const std::runtime_error& e) {
        // A write to an undeclared channel surfaces as a runtime_error naming the node and the
        // channel. It is not a NodeExecutionError.
        EXPECT_NE(std::string(e.what()).find("node 's' wrote to 'nowhere'"), std::string::npos) << e.what();
    }
    RunConfig c = config();
    c.input = json{{"zz", 1}};
    // Input keys must be declared channels, and the input must be an object. An array is rejected
    // like an unknown key.
    EXPECT_THROW(engine->run({c}), std::invalid_argument);
    c.input = json::array();
    EXPECT_THROW(engine->run({c}), std::invalid_argument);
}

TEST(Executor, EventsFollowTheStreamModeInOrder) {
    auto engine = compile(LINEAR);
    std::vector<std::string> seen;
    EventSink sink = [&](const GraphEvent& e) {
        // The tag joins the numeric event type, the node name, and the payload keys present. This
        // lets the event order and event kinds be compared as plain strings.
        std::string tag = std::to_string(static_cast<int>(e.type)) + ":" + e.node_name;
        if (e.data.contains("values")) tag += ":values";
        if (e.data.contains("writes")) tag += ":writes";
        if (e.data.contains("debug")) tag += ":debug";
        seen.push_back(tag);
    };
    RunConfig c = config();
    // EVENTS together with UPDATES gives three events per node, in the order type 0, type 1, then
    // type 3 carrying the node's writes.
    c.stream_mode = StreamMode::EVENTS | StreamMode::UPDATES;
    engine->run({.config = c, .sink = sink});
    EXPECT_EQ(seen, (std::vector<std::string>{"0:a", "1:a", "3:a:writes", "0:b", "1:b", "3:b:writes", "0:c", "1:c",
                                              "3:c:writes"}));
    seen.clear();
    // VALUES together with DEBUG gives node-less events of type 3. There are six in all, the first
    // two being a values event and then a debug one.
    c.stream_mode = StreamMode::VALUES | StreamMode::DEBUG;
    engine->run({.config = c, .sink = sink});
    EXPECT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0], "3::values");
    EXPECT_EQ(seen[1], "3::debug");
}

TEST(Executor, CancellationAndDeadlineStopAtTheNextPoint) {
    auto engine = compile(R"({
      "channels": {"n": {"default": 0}},
      "nodes": {"inc": {"type": "count"}},
      "edges": [{"from": "__start__", "to": "inc"}, {"from": "inc", "to": "inc"}]})");
    RunConfig c = config();
    // The huge step limit keeps the self-loop running until the token, cancelled 20 ms later,
    // stops it.
    c.max_steps = 1000000;
    c.cancel_token = std::make_shared<tovaline::core::CancelToken>();
    std::thread canceller([token = c.cancel_token] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        token->cancel();
    });
    // Cancellation reaches the caller as a runtime_error thrown by run. The canceller thread is
    // joined afterwards so it cannot outlive the token it holds.
    EXPECT_THROW(engine->run({c}), std::runtime_error);
    canceller.join();

    RunConfig plain = config();
    plain.max_steps = 1000000;
    RunMetadata metadata;
    // A zero timeout in the metadata makes the run stop with an error whose message contains
    // "deadline", even though the step limit is far off.
    metadata.set_timeout_ms(0);
    try {
        engine->run({plain, metadata});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("deadline"), std::string::npos);
    }
}

TEST(Executor, OneEngineRunsManyThreadsAtOnce) {
    auto engine = compile(R"({
      "channels": {"n": {"default": 0}},
      "nodes": {"inc": {"type": "count"}},
      "edges": [{"from": "__start__", "to": "inc"}, {"from": "inc", "to": "inc"}]})",
                          std::make_shared<checkpoint::InMemoryCheckpointStore>());
    std::vector<std::thread> threads;
    std::atomic<int> correct{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            RunConfig c = config("t" + std::to_string(i));
            // Thread i runs 10 + i steps, so its n ends at 10 + i. If states mixed between runs,
            // some thread would see the wrong n and the count would fall short of 8.
            c.max_steps = 10 + i;
            if (engine->run({c}).output["n"] == 10 + i) ++correct;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(correct.load(), 8);
    // The stored state holds each channel under "channels" with its value. For t3 that value is
    // 13, from 10 + 3 steps.
    EXPECT_EQ(ThreadHistory(engine->graph(), engine->checkpoint_store()).get_state("t3")->state.at("channels")["n"]["value"], 13);
}

TEST(Executor, InterruptSavesACheckpointAndEndsTheRun) {
    auto store = std::make_shared<checkpoint::InMemoryCheckpointStore>();
    auto engine = compile(R"({
      "channels": {"log": {"reducer": "append"}},
      "nodes": {"a": {"type": "log"}, "p": {"type": "pause"}, "b": {"type": "log"}},
      "edges": [{"from": "__start__", "to": "a"}, {"from": "__start__", "to": "p"}, {"from": "p", "to": "b"}]})",
                          store);
    RunResult result = engine->run({config()});
    EXPECT_TRUE(result.interrupted);
    EXPECT_EQ(result.interrupt_node, "p");
    EXPECT_EQ(result.interrupt_value, json({{"amount", 5}}));
    auto latest = store->load_latest("t");
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->interrupt_phase, checkpoint::CheckpointPhase::NodeInterrupt);
    // next_nodes lists every task of the paused step, a included, even though a itself finished.
    EXPECT_EQ(latest->next_nodes, (std::vector<std::string>{"a", "p"}));
    EXPECT_TRUE(latest->channel_values["log"].is_null());  // the step was not applied
    EXPECT_EQ(store->get_writes("t", latest->id).size(), 1u);  // a's finished writes are kept
}

TEST(StateOperations, HistoryUpdateAndFork) {
    auto store = std::make_shared<checkpoint::InMemoryCheckpointStore>();
    auto engine = compile(LINEAR, store);
    RunResult result = engine->run({config()});
    ThreadHistory thread_history(engine->graph(), store);
    auto history = thread_history.get_state_history("t", 100);
    ASSERT_EQ(history.size(), 4u);  // input + three steps, newest first
    EXPECT_EQ(history.front().id, result.checkpoint_id);
    EXPECT_EQ(history.front().interrupt_phase, checkpoint::CheckpointPhase::Completed);
    // The oldest entry is the input checkpoint, saved in the Before phase before any step ran.
    EXPECT_EQ(history.back().interrupt_phase, checkpoint::CheckpointPhase::Before);
    EXPECT_EQ(thread_history.get_state_history("t", 2).size(), 2u);
    // The limit caps how many entries come back, newest first. A negative limit is invalid.
    EXPECT_THROW(thread_history.get_state_history("t", -1), std::invalid_argument);

    ThreadState read = *thread_history.get_state("t");
    // The list is lent, not copied into the state.
    EXPECT_TRUE(read.state["channels"]["log"]["value"].is_null());
    ASSERT_NE(checkpoint::lent_list(read.lists, "log"), nullptr);
    EXPECT_EQ(checkpoint::lent_list(read.lists, "log")->whole(), json::parse(R"(["a", "b", "c"])"));
    // The three writes to log, one per step, give version 3.
    EXPECT_EQ(read.state["channels"]["log"]["version"], 3);

    // An empty as_node records the update as coming from no node, so "x" goes through the append
    // reducer. The next call's OVERWRITE mode replaces the whole list with ["y"].
    thread_history.update_state("t", json{{"log", "x"}}, "");
    thread_history.update_state_writes("t", {ChannelWrite{"log", json::array({"y"}), ChannelWrite::Mode::OVERWRITE}}, "");
    auto latest = store->load_latest("t");
    EXPECT_EQ(latest->interrupt_phase, checkpoint::CheckpointPhase::Updated);
    EXPECT_EQ(latest->channel_values["log"], json::array({"y"}));
    // Version 5: 3 from the run, plus one for each of the two update calls.
    EXPECT_EQ(latest->channel_versions["log"], 5);
    EXPECT_THROW(thread_history.update_state("t", json{{"zz", 1}}, ""), std::invalid_argument);
    // "nobody" is not a node of the graph, so naming it as the writer is rejected.
    EXPECT_THROW(thread_history.update_state("t", json{{"log", 1}}, "nobody"), std::invalid_argument);

    // as_node: the update stands for "a" having run, so the run would go on at "b".
    thread_history.update_state("t", json{{"log", "z"}}, "a");
    EXPECT_EQ(store->load_latest("t")->next_nodes, std::vector<std::string>{"b"});

    // fork copies t's latest state into the new thread t2 and returns the id of t2's first
    // checkpoint.
    std::string forked = thread_history.fork("t", "t2");
    EXPECT_EQ(store->load_latest("t2")->id, forked);
    EXPECT_EQ(store->load_latest("t2")->channel_values, store->load_latest("t")->channel_values);
    // Forking onto a thread that already exists throws. So does forking from a thread with no
    // checkpoints.
    EXPECT_THROW(thread_history.fork("t", "t2"), std::runtime_error);
    EXPECT_THROW(thread_history.fork("missing", "t3"), std::runtime_error);

    // With no store there is nothing to read: reads come back empty, and updates and forks throw.
    ThreadHistory bare(engine->graph(), nullptr);
    EXPECT_FALSE(bare.get_state("t").has_value());
    EXPECT_TRUE(bare.get_state_history("t", 10).empty());
    EXPECT_THROW(bare.update_state("t", json{{"log", 1}}, ""), std::runtime_error);
    EXPECT_THROW(bare.fork("t", "u"), std::runtime_error);
}

TEST(StateOperations, ResumeIfExistsContinuesTheThreadState) {
    auto engine = compile(LINEAR, std::make_shared<checkpoint::InMemoryCheckpointStore>());
    engine->run({config()});
    RunConfig c = config();
    c.resume_if_exists = true;
    // With resume_if_exists the run continues the thread's saved state. The log already holds a,
    // b, c and gains three more entries, six in all.
    EXPECT_EQ(engine->run({c}).whole_output()["log"].size(), 6u);
    EXPECT_EQ(engine->run({config()}).output["log"].size(), 3u);  // a fresh start by default
}

TEST(BuiltinNodes, SubgraphRunsNestedGraphOnSharedChannels) {
    register_types();
    // "private" is declared only in the nested graph. "log" is declared in both graphs, which is
    // how the nested nodes' writes reach the outer log.
    json inner = json::parse(R"({
      "channels": {"log": {"reducer": "append"}, "private": {}},
      "nodes": {"x": {"type": "log"}, "y": {"type": "log"}},
      "edges": [{"from": "__start__", "to": "x"}, {"from": "x", "to": "y"}]})");
    json outer = json::parse(R"({
      "channels": {"log": {"reducer": "append"}},
      "nodes": {"a": {"type": "log"}, "sub": {"type": "subgraph"}, "b": {"type": "log"}},
      "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "sub"}, {"from": "sub", "to": "b"}]})");
    // The nested definition goes into the subgraph node's config under "graph".
    outer["nodes"]["sub"]["config"] = {{"graph", inner}};
    auto engine = GraphEngine::compile(outer, NodeContext{});
    RunResult result = engine->run({config()});
    EXPECT_EQ(result.output["log"], json::parse(R"(["a", "x", "y", "b"])"));
    // The nested graph's own channel stays inside the nested run and does not show up in the outer
    // output.
    EXPECT_FALSE(result.output.contains("private"));

    // The nested run's node calls go through the parent's interceptors too.
    auto interceptors = std::make_shared<NodeInterceptors>();
    int calls = 0;
    interceptors->add([&](NodeInput input, NodeInterceptors::Next next) -> asio::awaitable<NodeResult> {
        ++calls;
        NodeResult result = co_await next(input);
        for (auto& change : result.writes) {
            // Only string values get "!", so writes of any other type pass through unchanged.
            if (change.value.is_string()) change.value = change.value.get<std::string>() + "!";
        }
        co_return result;
    });
    engine->set_node_interceptors(interceptors);
    EXPECT_EQ(engine->run({config()}).output["log"], json::parse(R"(["a!", "x!", "y!", "b!"])"));
    EXPECT_EQ(calls, 5);  // a, sub, x, y, b

    // Pointing the nested graph's second edge at an undeclared node makes the outer compile fail.
    // The message names the subgraph node.
    outer["nodes"]["sub"]["config"]["graph"]["edges"][1]["to"] = "ghost";
    try {
        GraphEngine::compile(outer, NodeContext{});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("subgraph node 'sub': the nested graph has errors"), std::string::npos);
    }
}

TEST(Executor, InterruptBeforeAndAfterPauseAtTheNamedNode) {
    auto store = std::make_shared<checkpoint::InMemoryCheckpointStore>();
    json definition = json::parse(LINEAR);
    // interrupt_before pauses just before b would run. Only a appears in the trace, and b is saved
    // as the next node.
    definition["interrupt_before"] = json::array({"b"});
    register_types();
    auto before = GraphEngine::compile(definition, NodeContext{}, store);
    RunResult paused = before->run({config("before")});
    EXPECT_TRUE(paused.interrupted);
    EXPECT_EQ(paused.interrupt_node, "b");
    EXPECT_EQ(paused.execution_trace, std::vector<std::string>{"a"});
    EXPECT_EQ(store->load_latest("before")->next_nodes, std::vector<std::string>{"b"});

    definition.erase("interrupt_before");
    // interrupt_after lets b run and then pauses, with c saved as next. The phase is
    // NodeInterrupt, the same as for a node's own interrupt.
    definition["interrupt_after"] = json::array({"b"});
    auto after = GraphEngine::compile(definition, NodeContext{}, store);
    paused = after->run({config("after")});
    EXPECT_TRUE(paused.interrupted);
    EXPECT_EQ(paused.execution_trace, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(store->load_latest("after")->interrupt_phase, checkpoint::CheckpointPhase::NodeInterrupt);
    EXPECT_EQ(store->load_latest("after")->next_nodes, std::vector<std::string>{"c"});
}

TEST(Executor, AFailureInTheSameStepOutranksAnInterrupt) {
    auto engine = compile(R"({
      "nodes": {"p": {"type": "pause"}, "f": {"type": "fail"}},
      "edges": [{"from": "__start__", "to": "p"}, {"from": "__start__", "to": "f"}]})");
    // p and f run in the same step. The run reports f's failure, not p's interrupt.
    EXPECT_THROW(engine->run({config()}), NodeExecutionError);
}

TEST(Resume, PausedTaskGetsTheAnswerAndFinishedSiblingsAreNotRunAgain) {
    // The counter is static so that the captureless lambda below can count calls across both runs.
    static std::atomic<int> logged{0};
    register_lambda_type("counted_log", [](const std::string& name, const NodeInput&) {
        ++logged;
        NodeResult r;
        r.writes.push_back(write("log", name));
        return r;
    });
    register_lambda_type("ask", [](const std::string&, const NodeInput& in) {
        // A missing or null resume value means this is the first call, so the node pauses. On
        // resume, the answer itself is written to log.
        if (!in.ctx->resume.value || in.ctx->resume.value->is_null()) throw NodeInterrupt("approve?");
        NodeResult r;
        r.writes.push_back(write("log", *in.ctx->resume.value));
        return r;
    });
    auto store = std::make_shared<checkpoint::InMemoryCheckpointStore>();
    auto engine = compile(R"({
      "channels": {"log": {"reducer": "append", "default": []}},
      "nodes": {"a": {"type": "counted_log"}, "p": {"type": "ask"}, "b": {"type": "counted_log"}},
      "edges": [{"from": "__start__", "to": "a"}, {"from": "__start__", "to": "p"}, {"from": "p", "to": "b"}]})",
                          store);
    EXPECT_TRUE(engine->run({config()}).interrupted);
    // Only a has logged: p paused, and b, which follows p, never ran.
    EXPECT_EQ(logged.load(), 1);
    // latest resumes from the thread's newest checkpoint, with "yes" as the answer handed to the
    // paused task.
    RunResult done = engine->run({.config = config("t"), .resume = ResumeRequest::latest("yes")});
    EXPECT_FALSE(done.interrupted);
    EXPECT_EQ(done.output["log"], json({"a", "yes", "b"}));
    EXPECT_EQ(logged.load(), 2);  // a once, b once
    // Resuming a thread that has already finished throws. So does resuming a thread that has no
    // checkpoint.
    EXPECT_THROW(engine->run({.config = config("t"), .resume = ResumeRequest::latest("again")}), std::runtime_error);
    EXPECT_THROW(engine->run({.config = config("unknown"), .resume = ResumeRequest::latest(nullptr)}), std::runtime_error);
}

TEST(Executor, AwaitableRunsGiveWhatTheSynchronousCallsGive) {
    auto engine = compile(R"({
      "channels": {"log": {"reducer": "append", "default": []}},
      "nodes": {"a": {"type": "log"}, "ask": {"type": "pause"}},
      "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "ask"}, {"from": "ask", "to": "__end__"}]})",
                          std::make_shared<checkpoint::InMemoryCheckpointStore>());
    asio::io_context io;
    std::vector<std::string> events;
    RunResult paused;
    RunResult resumed;
    const std::string thread = "t";
    const json answer = "yes";
    const EventSink sink = [&](const GraphEvent& event) { events.push_back(event.node_name); };
    const RunRequest run{.config = config(thread), .sink = sink};
    const RunRequest resume{.config = config(thread), .resume = ResumeRequest::latest(answer)};
    // The two runs are awaited in order inside one coroutine. io.run returns once the detached
    // coroutine has finished both.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            paused = co_await engine->run_async(run);
            // The resume starts only after the first run's awaitable has completed, so it finds
            // the checkpoint saved at the interrupt.
            resumed = co_await engine->run_async(resume);
        },
        asio::detached);
    io.run();
    EXPECT_EQ(paused.output["log"], json::parse(R"(["a"])"));
    EXPECT_TRUE(paused.interrupted);
    EXPECT_EQ(paused.interrupt_node, "ask");
    EXPECT_FALSE(events.empty());
    // A store was given, so the completed resume returns the id of its checkpoint.
    EXPECT_FALSE(resumed.checkpoint_id.empty());
}

TEST(Executor, TasksOnHelperThreadsSeeTheRunsCancelToken) {
    // Blocking work below the graph (a store waiting for its database, a
    // protocol client) finds the run's token through the thread it runs on.
    std::mutex mutex;
    // The mutex guards both containers because the tasks write them from several threads.
    std::set<std::thread::id> threads;
    std::vector<std::shared_ptr<core::CancelToken>> seen;
    register_types();
    register_lambda_type("blocking_worker", [&](const std::string&, const NodeInput&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // keeps its thread: helpers join the step
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
        seen.push_back(core::RunCancellationScope::current());
        return NodeResult{};
    });
    auto engine = GraphEngine::compile(json::parse(R"({
      "channels": {"items": {"default": [1, 2, 3, 4, 5, 6, 7, 8]}},
      "nodes": {"fan": {"type": "fan_out"}, "worker": {"type": "blocking_worker"}},
      "edges": [{"from": "__start__", "to": "fan"}]})"),
                                       NodeContext{});
    // Four workers let the step's eight blocking tasks spread over more than one thread, which the
    // check on threads.size() relies on.
    engine->set_worker_count(4);
    RunConfig run = config();
    run.cancel_token = std::make_shared<core::CancelToken>();
    engine->run({run});
    EXPECT_GT(threads.size(), 1u);
    // The run's own token, which the caller's cancels.
    ASSERT_EQ(seen.size(), 8u);
    ASSERT_NE(seen.front(), nullptr);
    // All eight tasks found the same non-null token, whichever thread they ran on.
    EXPECT_EQ(seen, std::vector<std::shared_ptr<core::CancelToken>>(8, seen.front()));
    run.cancel_token->cancel();
    // Cancelling the token given in the config shows through the token the tasks found.
    EXPECT_TRUE(seen.front()->is_cancelled());
}

namespace {

// Logs its Send item on starting and waits (the task gives its thread to the
// others meanwhile) until every task of the step has started: the last one to
// start ends the waits. It then logs the item again and ends; an odd item
// fails after its wait when "fail_odd" is set.
class WaitingNode final : public GraphNode {
public:
    // Keeps a reference to the log, so the vector must outlive every node the factory makes.
    WaitingNode(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
    asio::awaitable<NodeResult> run(NodeInput input) override {
        const int item = input.state->value("item").get<int>();
        log_.push_back("start " + std::to_string(item));
        // The ten seconds only bound the wait. In these tests the last task to start cancels the
        // timer first.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(10));
        // Waiting tasks plus this one equals the item count only for the last task to start. With
        // 3 items, the first two wait and the third cancels both.
        if (waiting_.size() + 1 == input.state->value("items").size()) {
            // exchange empties the list before the cancels, so the next step or run starts with no
            // pointers to timers that have since been destroyed.
            for (asio::steady_timer* other : std::exchange(waiting_, {})) other->cancel();
        } else {
            waiting_.push_back(&timer);
            asio::error_code ended;
            // redirect_error turns the cancellation into an error code instead of an exception, so
            // a cancelled wait simply continues.
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ended));
        }
        log_.push_back("end " + std::to_string(item));
        // fail_odd defaults to false, so failing is opt-in. With items 0, 1 and 2, item 1 throws
        // after its wait.
        if (item % 2 == 1 && input.state->value("fail_odd").get<bool>()) throw std::logic_error("odd item");
        NodeResult r;
        r.writes.push_back(write("log", item));
        co_return r;
    }
    std::string get_name() override { return name_; }

private:
    std::string name_;
    std::vector<std::string>& log_;
    // Points at timers in coroutine frames that are suspended in their wait. The tasks of a step
    // must share this list for the count in run to reach the item total.
    std::vector<asio::steady_timer*> waiting_;
};

}  // namespace

// Each step's tasks run on the run's thread: a task that waits lets the next
// start, and a later step (or run) on the same thread runs its tasks again,
// waiting or not, however many waited at once before.
TEST(Executor, TasksThatWaitLetTheOthersStartAndEveryOneEnds) {
    std::vector<std::string> log;  // only the run's thread writes it: one worker
    // The factory closure captures the test's log by reference and gives it to each node it makes.
    NodeFactory::instance().register_type("wait_then_log", [&log](const std::string& name, const json&, const NodeContext&) {
        return std::make_unique<WaitingNode>(name, log);
    });
    auto engine = compile(R"({
      "channels": {"log": {"reducer": "append"}, "items": {}, "fail_odd": {"default": false}},
      "nodes": {"split": {"type": "fan_out"}, "worker": {"type": "wait_then_log"}, "done": {"type": "log"}},
      "edges": [{"from": "__start__", "to": "split"}, {"from": "worker", "to": "done"}]})");
    for (int items : {20, 3, 20}) {  // more waiting tasks at once than a thread keeps idle drivers for
        SCOPED_TRACE(items);
        log.clear();
        RunConfig c = config();
        json list = json::array();
        for (int i = 0; i < items; ++i) list.push_back(i);
        c.input = json{{"items", list}};
        RunResult result = engine->run({c});
        json expected = list;
        expected.push_back("done");
        EXPECT_EQ(result.output["log"], expected);
        // Each task logs twice, once at its start and once at its end.
        ASSERT_EQ(log.size(), static_cast<std::size_t>(2 * items));
        // Every task started before any wait was over.
        for (int i = 0; i < items; ++i) EXPECT_EQ(log[static_cast<std::size_t>(i)], "start " + std::to_string(i));
    }
    // A task that fails after its wait fails the run; the thread's next run goes on as before.
    RunConfig failing = config();
    failing.input = json{{"items", {0, 1, 2}}, {"fail_odd", true}};
    // Item 1's failure after its wait fails the whole run as a node error.
    EXPECT_THROW(engine->run({failing}), NodeExecutionError);
    RunConfig again = config();
    again.input = json{{"items", {4, 5}}};
    // Both items and done are logged, so the next run on the same thread after the failure works
    // as before.
    EXPECT_EQ(engine->run({again}).output["log"], json::parse(R"([4, 5, "done"])"));
}
