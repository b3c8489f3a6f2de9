// The hook runtime at the engine's hook points, with native targets.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tovaline/agents/agents.hpp"
#include "tovaline/checkpoint/in_memory_checkpoint_store.hpp"
#include "tovaline/graph/engine.hpp"
#include "tovaline/hooks/errors.hpp"
#include "tovaline/hooks/hook_points.hpp"
#include "tovaline/model/provider.hpp"

namespace tovaline::hooks {
namespace {

using namespace std::chrono_literals;

// Registered as a global environment, so agents::register_agents runs once before any test in the
// program.
class AgentsRegistered : public ::testing::Environment {
public:
    void SetUp() override { agents::register_agents(); }
};
// The pointer is kept only so that this registration runs during static initialisation.
const auto* const agents_registered = ::testing::AddGlobalTestEnvironment(new AgentsRegistered);

// Answers with one call of tool "echo", then with "done".
class TwoTurnProvider : public model::Provider {
public:
    // The role of the last message picks the answer. A run therefore goes agent, tools, agent,
    // end: two model calls and one tool call.
    model::ChatCompletion complete(const model::CompletionParams& params) override {
        model::ChatCompletion completion;
        completion.message.role = "assistant";
        const bool answered = params.messages.back().role == "tool";
        if (answered) {
            completion.message.content = "done";
        } else {
            completion.message.tool_calls = {model::ToolCall{"c1", "echo", R"({"q": 1})"}};
        }
        return completion;
    }
    std::string get_name() const override { return "two-turn"; }
};

class EchoTool : public model::Tool {
public:
    model::ChatTool get_definition() const override { return {"echo", "echoes", json::object()}; }
    std::string get_name() const override { return "echo"; }
    std::string execute(const json& arguments) override {
        ++runs;
        return "echo " + arguments.dump();
    }
    // The counter is atomic because the concurrent-run test lets several runs execute the tool at
    // once.
    std::atomic<int> runs{0};
};

// has_tool_calls sends the agent to "tools" while its reply has tool calls and to __end__
// otherwise. The "messages" channel appends each node's messages to the list.
const json kAgent = json::parse(R"({
  "channels": {"messages": {"reducer": "append", "default": []}},
  "nodes": {"agent": {"type": "llm_call"}, "tools": {"type": "tool_dispatch"}},
  "edges": [{"from": "__start__", "to": "agent"},
            {"from": "agent", "condition": "has_tool_calls", "routes": {"tools": "tools", "end": "__end__"}},
            {"from": "tools", "to": "agent"}]
})");

// What the native targets were called with, and how they answer.
struct Targets {
    // One record per attempt the runner makes, kept in call order under the mutex.
    struct Call {
        std::string target;
        std::string event_type;
        json input;
    };
    std::mutex mutex;
    std::vector<Call> calls;
    // Read with operator[], so a target never marked here is inserted as false and succeeds.
    std::map<std::string, bool> failing;
    std::chrono::microseconds pause{0};

    // Builds the HookExecute handed to the runner. It captures this, so the Targets must outlive
    // the engine's runs.
    HookExecute execute() {
        return [this](const HookInvocation& invocation, const RuntimeEvent& event, std::uint32_t attempt,
                      model::ToolExecutionContext) -> asio::awaitable<HookExecutionAttempt> {
            bool fails = false;
            {
                std::lock_guard lock(mutex);
                calls.push_back({invocation.target_id, event.type, invocation.input});
                fails = failing[invocation.target_id];
            }
            // sleep_for blocks the thread instead of awaiting, so a late target really holds its
            // attempt past the runtime's timeout.
            if (pause.count() > 0) std::this_thread::sleep_for(pause);
            HookExecutionReceiptData data;
            data.invocation_id = invocation.invocation_id;
            data.attempt = attempt;
            data.status = fails ? HookAttemptStatus::Failed : HookAttemptStatus::Succeeded;
            data.idempotency_key = invocation.invocation_id;
            data.target_reached = true;
            data.succeeded = !fails;
            // The failure text goes into both message and error so that FailureMatrix can check it
            // reaches the journal but not the exception thrown to the caller.
            data.message = fails ? "secret failure text" : "ok";
            data.error = fails ? "secret failure text" : "";
            co_return HookExecutionAttempt{HookExecutionReceipt::create(std::move(data))};
        };
    }

    // Copies under the lock because targets may still be called from engine threads.
    std::vector<std::string> types() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& call : calls) out.push_back(call.event_type);
        return out;
    }
};

// No predicate is set, so the default one matches every event. Unless changed, each hook blocks
// and fails closed.
HookDefinition definition(std::string id, HookPhase phase, std::string target, std::uint32_t priority = 0,
                          HookDelivery delivery = HookDelivery::BlockingMandatory,
                          HookFailureMode failure = HookFailureMode::FailClosed) {
    HookDefinitionData d;
    d.definition_id = std::move(id);
    d.phase = phase;
    d.target_id = std::move(target);
    d.priority = priority;
    d.delivery = delivery;
    d.failure_mode = failure;
    return HookDefinition::create(std::move(d));
}

// kAgent as the one node of an outer graph: its calls are made by a nested run.
const json kNestedAgent = json{{"channels", kAgent["channels"]},
                               {"nodes", {{"outer", {{"type", "subgraph"}, {"config", {{"graph", kAgent}}}}}}},
                               {"edges", json::array({{{"from", "__start__"}, {"to", "outer"}}, {{"from", "outer"}, {"to", "__end__"}}})}};

// Each test builds its own engine, checkpoint store, registry, runner and journal, so nothing
// carries over between cases. The lambdas capture this, so a Fixture must not be copied or moved.
struct Fixture {
    std::shared_ptr<TwoTurnProvider> provider = std::make_shared<TwoTurnProvider>();
    EchoTool tool;
    EchoTool stand_in;  // the contract's tool; never run
    Targets targets;
    std::shared_ptr<InMemoryHookJournal> journal = std::make_shared<InMemoryHookJournal>();
    std::unique_ptr<graph::GraphEngine> engine;

    explicit Fixture(std::vector<HookDefinition> definitions, std::chrono::milliseconds timeout = 1000ms,
                     const json& graph = kAgent) {
        graph::NodeContext context;
        context.provider = provider;
        context.tools = {&tool};
        engine = graph::GraphEngine::compile(graph, context, std::make_shared<checkpoint::InMemoryCheckpointStore>());
        // Every target id resolves to the same contract, which is stand_in with no capabilities
        // and an ExternalWrite effect. The forbidden-capability set is empty.
        auto registry = std::make_shared<HookRegistry>(
            [this](std::string_view) { return HookTargetContract{&stand_in, {}, ToolEffectClass::ExternalWrite}; },
            std::set<std::string>{});
        for (auto& d : definitions) registry->admit(std::move(d));
        auto runner = std::make_shared<MandatoryHookRunner>(journal, registry, targets.execute(), "test-runner");
        // The timeout is the limit for each hook attempt, which
        // ALateAttemptIsRecordedAndFailsClosed shrinks to 1ms.
        set_hook_runtime(*engine, std::make_shared<const HookRuntime>(runner, timeout));
    }

    static graph::RunMetadata team_run() {
        graph::RunMetadata metadata;
        metadata.run_id = "run-7";
        metadata.owner_scope = "team";
        return metadata;
    }

    // Each call starts from one user message "go". Runs on different thread ids keep separate
    // checkpoint state.
    graph::RunResult run(std::shared_ptr<core::CancelToken> token = nullptr, const graph::RunMetadata& metadata = team_run(),
                         std::string thread_id = "t") {
        graph::RunConfig config;
        config.thread_id = std::move(thread_id);
        config.cancel_token = std::move(token);
        config.input = json{{"messages", json::array({{{"role", "user"}, {"content", "go"}}})}};
        return engine->run({config, metadata});
    }
};

TEST(HookPoints, EveryPhaseOfACompletedRunFiresInOrder) {
    std::vector<HookDefinition> all;
    // Loops over every phase value from 0 through BeforeTerminalPublication, one definition each,
    // all aimed at target "t".
    for (int phase = 0; phase <= static_cast<int>(HookPhase::BeforeTerminalPublication); ++phase) {
        all.push_back(definition("d" + std::to_string(phase), static_cast<HookPhase>(phase), "t"));
    }
    Fixture f(std::move(all));
    f.run();
    const std::vector<std::string> types = f.targets.types();
    const std::vector<std::string> expected_start{"message.admitted", "checkpoint.published", "provider.before_request",
                                                  "provider.after_response", "checkpoint.published",
                                                  "tool.before_execution", "tool.after_execution"};
    // Only the first seven events and the last one are fixed. Events between them are not checked.
    ASSERT_GE(types.size(), expected_start.size());
    EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 7), expected_start);
    EXPECT_EQ(types.back(), "run.before_terminal_publication");
    for (const auto& entry : f.journal->entries()) {
        EXPECT_TRUE(entry.receipt.data().succeeded);
        EXPECT_EQ(entry.run_id, "run-7") << entry.event_type;  // model and tool events too: they act for the run
    }
}

TEST(HookPoints, AScopedBlockingHookBlocksTheModelAndToolCallsOfItsRunOnly) {
    struct Case {
        HookPhase phase;
        RuntimeEventField field;
        const char* matching;
        const char* other;
    };
    const Case cases[] = {{HookPhase::BeforeProviderRequest, RuntimeEventField::OwnerScope, "team", "other-team"},
                          {HookPhase::BeforeToolExecution, RuntimeEventField::OwnerScope, "team", "other-team"},
                          {HookPhase::BeforeProviderRequest, RuntimeEventField::RunId, "run-7", "run-8"},
                          {HookPhase::BeforeToolExecution, RuntimeEventField::RunId, "run-7", "run-8"}};
    for (const json& graph : {kAgent, kNestedAgent}) {
        for (const Case& c : cases) {
            // data() of a created definition is copied, edited to add the predicate, then passed
            // to create again so it is validated.
            HookDefinitionData scoped = definition("scoped", c.phase, "scoped").data();
            scoped.predicate.kind = HookPredicateKind::Equals;
            scoped.predicate.field = c.field;
            scoped.predicate.value = c.matching;
            Fixture f({HookDefinition::create(scoped)}, 1000ms, graph);
            f.targets.failing["scoped"] = true;
            graph::RunMetadata other;
            // The other run differs from team_run only in the field the predicate tests. Its hook
            // never matches, so the failing target is never called.
            other.run_id = c.field == RuntimeEventField::RunId ? c.other : "run-7";
            other.owner_scope = c.field == RuntimeEventField::OwnerScope ? c.other : "team";
            EXPECT_EQ(f.run(nullptr, other, "other").output["messages"].back()["content"], "done");
            EXPECT_EQ(f.tool.runs, 1);
            EXPECT_TRUE(f.targets.calls.empty());

            // Only the matching run reaches the failing target, which blocks before the tool runs
            // a second time. The journal holds just that one blocked entry.
            EXPECT_ANY_THROW(f.run());  // run-7 of "team"
            EXPECT_EQ(f.tool.runs, 1);
            const auto entries = f.journal->entries();
            ASSERT_EQ(entries.size(), 1U);
            EXPECT_TRUE(entries[0].blocked);
            EXPECT_EQ(entries[0].run_id, "run-7");
        }
    }
}

TEST(HookPoints, ConcurrentRunsEachNameTheirOwnRunInModelAndToolEvents) {
    std::vector<HookDefinition> defs;
    for (HookPhase phase : {HookPhase::BeforeProviderRequest, HookPhase::AfterProviderResponse, HookPhase::BeforeToolExecution,
                            HookPhase::AfterToolExecution}) {
        HookDefinitionData data = definition(std::string(phase_name(phase)), phase, "t").data();
        data.input_mapper.kind = HookInputMapperKind::Template;
        // Cleared because a Template mapper that also carries a JSON pointer is refused at create.
        data.input_mapper.json_pointer.clear();
        data.input_mapper.value_template = json{{"scope", "${owner_scope}"}, {"run", "${run_id}"}, {"data", "${data}"}};
        defs.push_back(HookDefinition::create(std::move(data)));
    }
    Fixture f(std::move(defs), 1000ms, kNestedAgent);
    // Four workers and eight client threads make runs overlap, which tests that each event names
    // its own run.
    f.engine->set_worker_count(4);
    std::vector<std::thread> runs;
    for (int i = 0; i < 8; ++i) {
        runs.emplace_back([&f, i] {
            graph::RunMetadata metadata;
            metadata.run_id = "run-" + std::to_string(i);
            metadata.owner_scope = "owner-" + std::to_string(i);
            f.run(nullptr, metadata, "t" + std::to_string(i));
        });
    }
    for (auto& run : runs) run.join();
    std::map<std::string, int> per_run;
    for (const auto& call : f.targets.calls) {
        const std::string run = call.input["run"].get<std::string>();
        // Strips "run-", so "run-3" must pair with scope "owner-3" and, in the nested graph,
        // thread "t3/outer".
        const std::string i = run.substr(4);
        EXPECT_EQ(call.input["scope"], "owner-" + i);
        if (call.input["data"].contains("thread_id")) {
            EXPECT_EQ(call.input["data"]["thread_id"], "t" + i + "/outer");
        }
        ++per_run[run];
    }
    ASSERT_EQ(per_run.size(), 8U);
    for (const auto& [run, count] : per_run) EXPECT_EQ(count, 6) << run;  // two model calls and one tool call, each twice
}

TEST(HookPoints, PriorityOrdersAndPredicatesSelect) {
    HookDefinitionData selective = definition("only-other-tool", HookPhase::BeforeToolExecution, "c").data();
    selective.predicate.kind = HookPredicateKind::Equals;
    selective.predicate.field = RuntimeEventField::DataPointer;
    selective.predicate.pointer = "/tool";
    selective.predicate.value = "other";
    std::vector<HookDefinition> defs{definition("late", HookPhase::BeforeToolExecution, "b", 5),
                                     definition("early", HookPhase::BeforeToolExecution, "a", 1),
                                     HookDefinition::create(selective),
                                     definition("late-too", HookPhase::BeforeToolExecution, "b2", 5)};
    Fixture f(std::move(defs));
    f.run();
    std::vector<std::string> order;
    for (const auto& call : f.targets.calls) order.push_back(call.target);
    // Lower priority numbers run first, so a (1) precedes b and b2 (5). The selective hook wants
    // tool "other", so target c is never called.
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "b2"}));
    // The default mapper passes the whole tool event data, whose "arguments" holds the provider's
    // {"q": 1}.
    EXPECT_EQ(f.targets.calls[0].input["arguments"], json({{"q", 1}}));
}

TEST(HookPoints, FailureMatrix) {
    struct Case {
        HookDelivery delivery;
        HookFailureMode failure;
        bool blocks;
    };
    // Only BlockingMandatory with FailClosed blocks the run. In every case the failed attempt is
    // still journaled once.
    const Case cases[] = {{HookDelivery::BlockingMandatory, HookFailureMode::FailClosed, true},
                          {HookDelivery::BlockingMandatory, HookFailureMode::Continue, false},
                          {HookDelivery::DurableObservational, HookFailureMode::FailClosed, false},
                          {HookDelivery::DurableObservational, HookFailureMode::Continue, false}};
    for (const Case& c : cases) {
        Fixture f({definition("guard", HookPhase::BeforeToolExecution, "guard", 0, c.delivery, c.failure)});
        f.targets.failing["guard"] = true;
        if (c.blocks) {
            // The block may arrive as HookBoundaryBlocked itself or wrapped in the node's
            // NodeExecutionError. One attempt means the node was not retried after the block.
            try {
                f.run();
                ADD_FAILURE() << "the run was not blocked";
            } catch (const HookBoundaryBlocked& blocked) {
                EXPECT_EQ(std::string(blocked.what()).find("secret"), std::string::npos);  // the failure text stays in the journal
            } catch (const graph::NodeExecutionError& failure) {
                EXPECT_THROW(std::rethrow_exception(failure.inner()), HookBoundaryBlocked);
                EXPECT_EQ(failure.attempts(), 1);
            }
            EXPECT_EQ(f.tool.runs, 0);
        } else {
            EXPECT_EQ(f.run().output["messages"].back()["content"], "done");
            EXPECT_EQ(f.tool.runs, 1);
        }
        const auto entries = f.journal->entries();
        ASSERT_EQ(entries.size(), 1U);
        // The journal keeps the full error text in every case, while the thrown exception must not
        // include it.
        EXPECT_EQ(entries[0].receipt.data().error, "secret failure text");
        EXPECT_EQ(entries[0].blocked, c.blocks);
    }
}

TEST(HookPoints, ALateAttemptIsRecordedAndFailsClosed) {
    // Late by any fraction of a millisecond too.
    for (const std::chrono::microseconds pause : {std::chrono::microseconds(20ms), 1300us}) {
        // With a 1ms limit, both pauses make the attempt late. The 1300us one exceeds it by less
        // than a millisecond, yet the recorded elapsed must still reach 2ms.
        Fixture f({definition("slow", HookPhase::MessageAdmitted, "slow")}, 1ms);
        f.targets.pause = pause;
        EXPECT_THROW(f.run(), HookBoundaryBlocked);
        const auto entries = f.journal->entries();
        ASSERT_EQ(entries.size(), 1U);
        EXPECT_TRUE(entries[0].late);
        EXPECT_GE(entries[0].elapsed, 2ms);
        // The target itself returned success, but the receipt must say TimedOut, and the late
        // attempt blocks the run.
        EXPECT_EQ(entries[0].receipt.data().status, HookAttemptStatus::TimedOut);
        EXPECT_TRUE(f.targets.types() == std::vector<std::string>{"message.admitted"});  // no node ran
    }
}

TEST(HookPoints, FailedAndCancelledRunsFireTheirPhase) {
    {
        Fixture f({definition("blocker", HookPhase::BeforeProviderRequest, "blocker"),
                   definition("failed", HookPhase::RunFailed, "failed"), definition("cancelled", HookPhase::RunCancelled, "cancelled")});
        // The blocker fails the first provider request, so the run ends as failed. Only run.failed
        // fires, not run.cancelled.
        f.targets.failing["blocker"] = true;
        EXPECT_ANY_THROW(f.run());
        EXPECT_EQ(f.targets.types(), (std::vector<std::string>{"provider.before_request", "run.failed"}));
        // The default mapper passes the run.failed event data, which must carry the thread id.
        EXPECT_EQ(f.targets.calls.back().input["thread_id"], "t");
    }
    {
        Fixture f({definition("failed", HookPhase::RunFailed, "failed"), definition("cancelled", HookPhase::RunCancelled, "cancelled")});
        auto token = std::make_shared<core::CancelToken>();
        // The token is cancelled before the run starts, so the only event fired is run.cancelled.
        token->cancel();
        EXPECT_ANY_THROW(f.run(token));
        EXPECT_EQ(f.targets.types(), (std::vector<std::string>{"run.cancelled"}));
    }
}

TEST(HookRegistry, AdmissionChecksTheTargetsContract) {
    EchoTool stand_in;
    // Only "known" resolves to a contract, with capability "read" and an ExternalRead effect. The
    // capability "forbidden" is refused for any hook.
    HookRegistry registry(
        [&](std::string_view id) -> std::optional<HookTargetContract> {
            if (id != "known") return std::nullopt;
            return HookTargetContract{&stand_in, {"read"}, ToolEffectClass::ExternalRead};
        },
        {"forbidden"});
    HookDefinitionData d = definition("a", HookPhase::RunFailed, "known").data();
    registry.admit(HookDefinition::create(d));
    EXPECT_THROW(registry.admit(HookDefinition::create(d)), std::invalid_argument);  // admitted already
    d.definition_id = "b";
    d.target_id = "unknown";
    EXPECT_THROW(registry.admit(HookDefinition::create(d)), std::invalid_argument);
    d.target_id = "known";
    // Refused because the contract allows ExternalRead and the hook asks for WorkspaceWrite.
    d.effect = ToolEffectClass::WorkspaceWrite;
    EXPECT_THROW(registry.admit(HookDefinition::create(d)), std::invalid_argument);
    d.effect = ToolEffectClass::ReadOnly;
    d.required_capabilities = {"write"};
    EXPECT_THROW(registry.admit(HookDefinition::create(d)), std::invalid_argument);
    d.required_capabilities = {"forbidden"};
    EXPECT_THROW(registry.admit(HookDefinition::create(d)), std::invalid_argument);
    d.required_capabilities = {"read"};
    registry.admit(HookDefinition::create(d));
    // Both "a" and "b" were admitted for RunFailed. The refused attempts in between add nothing.
    EXPECT_EQ(registry.at(HookPhase::RunFailed).size(), 2U);
}

TEST(HookJournal, KeepsTheLatestEntries) {
    // A capacity of 2 means the third record pushes out the oldest. Entries come back oldest
    // first, and the count of pushed-out entries is kept.
    InMemoryHookJournal journal(2);
    for (int i = 1; i <= 3; ++i) {
        HookExecutionReceiptData data;
        data.invocation_id = "i" + std::to_string(i);
        data.status = HookAttemptStatus::Succeeded;
        data.succeeded = true;
        journal.record(HookJournalEntry{"d", HookPhase::RunFailed, "run.failed", "", HookExecutionReceipt::create(data)});
    }
    const auto entries = journal.entries();
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[0].receipt.data().invocation_id, "i2");
    EXPECT_EQ(journal.dropped(), 1U);
}

}  // namespace
}  // namespace tovaline::hooks
