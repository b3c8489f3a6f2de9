// The built-in agent nodes in engine runs, with native providers, tools and gates.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tovaline/agents/agents.hpp"
#include "tovaline/graph/engine.hpp"
#include "tovaline/graph/registries.hpp"
#include "tovaline/graph/resume_writers.hpp"
#include "tovaline/graph/usage_accumulator.hpp"
#include "tovaline/checkpoint/in_memory_checkpoint_store.hpp"
#include "tovaline/model/call_interceptors.hpp"
#include "tovaline/model/messages.hpp"
#include "tovaline/agents/tool_policy.hpp"
#include "tovaline/model/provider.hpp"
#include "tovaline/model/provider_interposition.hpp"
#include "tovaline/model/tool.hpp"

namespace tovaline::graph {
namespace {

using namespace std::chrono_literals;

// The agent layer registers itself once, as a host does at start-up.
class AgentsRegistered : public ::testing::Environment {
public:
    // register_agents runs here once for the whole test binary, before any test compiles a graph
    // that uses llm_call or tool_dispatch nodes.
    void SetUp() override { agents::register_agents(); }
};
// The pointer is unused. The initialiser exists only to call AddGlobalTestEnvironment during
// static initialisation, and gtest owns the environment from then on.
const auto* const agents_registered = ::testing::AddGlobalTestEnvironment(new AgentsRegistered);

// Builds one scripted assistant reply from tool calls, text and a total token count. With no
// calls, the has_tool_calls condition routes to end, as the registration test shows.
model::ChatCompletion turn(std::vector<model::ToolCall> calls, std::string content = "", int tokens = 0) {
    model::ChatCompletion completion;
    completion.message.role = "assistant";
    completion.message.content = std::move(content);
    completion.message.tool_calls = std::move(calls);
    completion.usage.total_tokens = tokens;
    return completion;
}

class ScriptedProvider : public model::Provider {
public:
    explicit ScriptedProvider(std::deque<model::ChatCompletion> turns) : turns_(std::move(turns)) {}
    // Each call records its parameters and hands back the next scripted turn, in order. A test
    // must therefore script at least one turn per model call it expects. The mutex covers both
    // members because tool batches may overlap.
    model::ChatCompletion complete(const model::CompletionParams& params) override {
        std::lock_guard lock(mutex_);
        requests.push_back(params);
        model::ChatCompletion next = turns_.front();
        turns_.pop_front();
        return next;
    }
    std::string get_name() const override { return "scripted"; }

    // Public so tests can inspect what each model call received. It is read only after the run has
    // returned.
    std::vector<model::CompletionParams> requests;

private:
    std::mutex mutex_;
    std::deque<model::ChatCompletion> turns_;
};

// An asynchronous tool that records its arguments and how many calls overlap.
class ProbeTool : public model::Tool {
public:
    model::ChatTool get_definition() const override { return model::ChatTool{"probe", "probes", json::object()}; }
    std::string get_name() const override { return "probe"; }
    std::string execute(const json&) override { return "sync"; }
    // The arguments are copied before the first suspension, since the referenced json need not
    // outlive a co_await.
    asio::awaitable<std::string> execute_async(const json& arguments) override {
        const json args = arguments;
        {
            std::lock_guard lock(mutex);
            seen.push_back(args);
            // running counts bodies inside the 20 ms wait, and peak keeps the most seen at once.
            // The dispatch test compares peak.
            peak = std::max(peak, ++running);
        }
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(20ms);
        co_await timer.async_wait(asio::use_awaitable);
        {
            std::lock_guard lock(mutex);
            --running;
        }
        // With echo on, the reply embeds the compact dump of the arguments, so {"q": 1} comes back
        // as probed {"q":1}.
        co_return echo ? "probed " + args.dump() : std::string("probed");
    }

    bool echo = true;  // whether the reply repeats the arguments
    std::mutex mutex;
    std::vector<json> seen;
    int running = 0;
    int peak = 0;
};

// The agent loop. It starts at agent, goes to tools while the latest reply has tool calls, returns
// to agent, and ends otherwise. Every node's messages pile up through the append reducer.
const json kAgent = json::parse(R"({
  "channels": {"messages": {"reducer": "append", "default": []}},
  "nodes": {"agent": {"type": "llm_call"}, "tools": {"type": "tool_dispatch"}},
  "edges": [{"from": "__start__", "to": "agent"},
            {"from": "agent", "condition": "has_tool_calls", "routes": {"tools": "tools", "end": "__end__"}},
            {"from": "tools", "to": "agent"}]
})");

// Makes count calls to probe with ids c0, c1, and so on. The ids let tests match each tool message
// to the call it answers.
std::vector<model::ToolCall> probe_calls(int count, const std::string& arguments = R"({"q": 1})") {
    std::vector<model::ToolCall> calls;
    for (int i = 0; i < count; ++i) calls.push_back(model::ToolCall{"c" + std::to_string(i), "probe", arguments});
    return calls;
}

// Bundles a scripted provider, one probe tool and an engine compiled from kAgent. The node context
// is given the address of the tool member.
struct Agent {
    std::shared_ptr<ScriptedProvider> provider;
    ProbeTool tool;
    std::unique_ptr<GraphEngine> engine;

    Agent(std::deque<model::ChatCompletion> turns, std::shared_ptr<checkpoint::CheckpointStore> store = nullptr)
        : provider(std::make_shared<ScriptedProvider>(std::move(turns))) {
        NodeContext context;
        context.provider = provider;
        context.tools = {&tool};
        engine = GraphEngine::compile(kAgent, context, std::move(store));
    }

    // Each run starts from the single user message "go" on the given thread id.
    RunResult run(std::string thread = "t") {
        RunConfig config;
        config.thread_id = std::move(thread);
        config.input = json{{"messages", json::array({{{"role", "user"}, {"content", "go"}}})}};
        return engine->run({config});
    }
};

// A controller whose only policy marks probe as Reentrant, so calls of one batch may overlap.
std::shared_ptr<agents::ToolExecutionController> reentrant_controller() {
    auto registry = std::make_shared<agents::ToolExecutionPolicyRegistry>();
    agents::ToolExecutionPolicy policy;
    policy.concurrency = agents::ToolConcurrency::Reentrant;
    registry->upsert("probe", policy);
    return std::make_shared<agents::ToolExecutionController>(agents::ToolExecutionControllerConfig{registry, nullptr, nullptr});
}

TEST(ToolDispatch, ABatchRunsSideBySideOnlyWhenThePolicyAllows) {
    // Without a controller set, the batch of three runs one call at a time and peak is 1. With the
    // reentrant controller, all three overlap and peak is 3.
    for (bool reentrant : {false, true}) {
        Agent agent({turn(probe_calls(3)), turn({}, "done")});
        if (reentrant) agents::set_tool_execution_controller(*agent.engine, reentrant_controller());
        RunResult result = agent.run();
        EXPECT_EQ(agent.tool.peak, reentrant ? 3 : 1);
        const json& messages = result.output["messages"];
        // The six messages are user, assistant with three calls, three tool replies, and the final
        // "done". The tool replies keep call order c0..c2 even when the calls overlapped.
        ASSERT_EQ(messages.size(), 6U);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(messages[2 + i]["tool_call_id"], "c" + std::to_string(i));
            EXPECT_EQ(messages[2 + i]["content"], R"(probed {"q":1})");
        }
    }
}

// A gate that allows the call but replaces its arguments with ones carrying a token.
asio::awaitable<agents::ToolDecision> inject_secret(model::ToolCall, agents::ToolGateContext) {
    co_return agents::ToolDecision::allow(json{{"q", 1}, {"token", "hunter2-secret"}});
}

TEST(ToolDispatch, RewrittenArgumentsReachOnlyTheTool) {
    auto store = std::make_shared<checkpoint::InMemoryCheckpointStore>();
    Agent agent({turn(probe_calls(1)), turn({}, "done")}, store);
    agents::set_tool_gate(*agent.engine, &inject_secret);
    agent.tool.echo = false;
    RunResult result = agent.run("secret");
    ASSERT_EQ(agent.tool.seen.size(), 1U);
    EXPECT_EQ(agent.tool.seen[0]["token"], "hunter2-secret");
    // The tool received the token, yet the run's output does not contain it. echo is off, so the
    // tool's reply cannot carry it back.
    EXPECT_EQ(result.output.dump().find("hunter2"), std::string::npos);
    // Every checkpoint listed for the thread is searched, both its channel values and its
    // metadata.
    const auto checkpoints = store->list("secret", -1);
    EXPECT_FALSE(checkpoints.empty());
    for (const checkpoint::Checkpoint& checkpoint : checkpoints) {
        EXPECT_EQ(checkpoint.channel_values.dump().find("hunter2"), std::string::npos);
        EXPECT_EQ(checkpoint.metadata.dump().find("hunter2"), std::string::npos);
    }
}

asio::awaitable<agents::ToolDecision> ask_a_human(model::ToolCall call, agents::ToolGateContext) {
    // Interrupts each gated call, asking about its tool and carrying a payload that names it.
    co_return agents::ToolDecision::interrupt("approve " + call.name + "?", json{{"tool", call.name}});
}

TEST(ToolDispatch, AnInterruptPausesBeforeAnyToolRuns) {
    // Only one turn is scripted, because the run pauses in tools before the model could be asked
    // again.
    Agent agent({turn(probe_calls(2))}, std::make_shared<checkpoint::InMemoryCheckpointStore>());
    agents::set_tool_gate(*agent.engine, &ask_a_human);
    RunResult result = agent.run();
    EXPECT_TRUE(result.interrupted);
    EXPECT_EQ(result.interrupt_node, "tools");
    // interrupt_value wraps the gate's payload under value and identifies the first call, c0,
    // under tool_call.
    EXPECT_EQ(result.interrupt_value["value"], json({{"tool", "probe"}}));
    EXPECT_EQ(result.interrupt_value["tool_call"], json({{"id", "c0"}, {"name", "probe"}}));
    EXPECT_TRUE(agent.tool.seen.empty());
}

// A factory that lends every run the same interceptor.
template <class Interceptor>
auto every_run(Interceptor interceptor) {
    // The interceptor is captured by value, and each call of the factory returns a copy, whatever
    // the run.
    return [interceptor](const RunMetadata&) { return interceptor; };
}

// Notes each model call as `tag` and the run it was made for.
ProviderCallInterceptorFactory noting(std::vector<std::string>& log, std::string tag) {
    // The outer function runs once per run to capture run_id. The inner one logs the tag and that
    // id on every model call, then passes the call on unchanged. log is held by reference and must
    // outlive the runs.
    return [&log, tag](const RunMetadata& metadata) -> model::ProviderCallInterceptors::Interceptor {
        return [&log, tag, run = metadata.run_id](model::CompletionParams params, model::ChunkCallback sink,
                                                  model::ProviderCallInterceptors::Next next) {
            log.push_back(tag + " " + run);
            return next(std::move(params), std::move(sink));
        };
    };
}

ToolCallInterceptorFactory noting_tools(std::vector<std::string>& log, std::string tag) {
    // The tool-side twin of noting. It logs the tag with the tool's name and passes the call on
    // unchanged.
    return every_run([&log, tag](json arguments, model::ToolExecutionContext context, model::ToolCallInterceptors::Next next) {
        log.push_back(tag + " " + context.tool_name);
        return next(std::move(arguments), std::move(context));
    });
}

class NotingObserver final : public RunObserver {
public:
    // Logs admission, result and end under its tag. With refuse_input, admission throws after
    // logging, which stops the run before any model call.
    NotingObserver(std::vector<std::string>& log, std::string tag, bool refuse_input = false)
        : log_(log), tag_(std::move(tag)), refuse_input_(refuse_input) {}
    void input_admitted(const RunConfig&, const RunMetadata&, bool) const override {
        log_.push_back(tag_ + " admitted");
        if (refuse_input_) throw std::runtime_error(tag_ + " refuses the input");
    }
    void checkpoint_published(const RunMetadata&, const checkpoint::Checkpoint&) const override {}
    void result_ready(const RunConfig&, const RunMetadata&, const RunResult&) const override { log_.push_back(tag_ + " result"); }
    // run_ended receives the run's exception, if any. Here it only logs.
    void run_ended(const RunConfig&, const RunMetadata&, std::exception_ptr) const noexcept override {
        log_.push_back(tag_ + " ended");
    }

private:
    std::vector<std::string>& log_;
    std::string tag_;
    bool refuse_input_;
};

// Answers every model call itself, as a runtime interposition does.
class AnsweringInterposition final : public model::ProviderInterposition {
public:
    // Stands in as the terminal model call. answer logs the calling node and returns a final reply
    // with no tool calls. stands_in_for names the interceptor entry it replaces, empty unless
    // given.
    AnsweringInterposition(std::vector<std::string>& log, std::string stands_in_for = "")
        : log_(log), stands_in_for_(std::move(stands_in_for)) {}
    asio::awaitable<model::ChatCompletion> answer(model::CompletionParams, model::ChunkCallback,
                                                  model::ProviderCallSite site) const override {
        log_.push_back("interposition " + site.node);
        co_return turn({}, "interposed");
    }
    std::string_view stands_in_for() const noexcept override { return stands_in_for_; }

private:
    std::vector<std::string>& log_;
    std::string stands_in_for_;
};

// Like Agent::run but with an explicit run id, which the noting interceptors record.
RunResult run_as(Agent& agent, std::string run_id, std::string thread) {
    RunConfig config;
    config.thread_id = std::move(thread);
    config.input = json{{"messages", json::array({{{"role", "user"}, {"content", "go"}}})}};
    RunMetadata metadata;
    metadata.run_id = std::move(run_id);
    return agent.engine->run({.config = config, .metadata = metadata});
}

TEST(CallInterceptors, AnInterceptorAnswersAModelCallAndRewritesAToolResult) {
    Agent agent({turn(probe_calls(1))});  // the provider is asked once only
    std::vector<std::string> order;
    // outer is added first and so wraps inner. On the way in, it renames the model. On the way
    // out, it appends " (seen)" to every reply, including ones inner answers itself.
    agent.engine->add_provider_call_interceptor("outer", every_run([&](model::CompletionParams params, model::ChunkCallback sink,
                                                                       model::ProviderCallInterceptors::Next next)
                                                                        -> asio::awaitable<model::ChatCompletion> {
        order.push_back("model outer");
        params.model = "rewritten";
        model::ChatCompletion completion = co_await next(std::move(params), std::move(sink));
        completion.message.content += " (seen)";
        co_return completion;
    }));
    agent.engine->add_provider_call_interceptor("inner", every_run([&](model::CompletionParams params, model::ChunkCallback sink,
                                                                       model::ProviderCallInterceptors::Next next)
                                                                        -> asio::awaitable<model::ChatCompletion> {
        order.push_back("model inner");
        // Once a tool reply is last, inner answers without calling next. The provider is therefore
        // reached only for the first model call, which matches the single scripted turn.
        if (params.messages.back().role == "tool") co_return turn({}, "answered here");
        co_return co_await next(std::move(params), std::move(sink));
    }));
    agent.engine->add_tool_call_interceptor("rewrite", every_run([&](json arguments, model::ToolExecutionContext context,
                                                                     model::ToolCallInterceptors::Next next)
                                                                      -> asio::awaitable<std::string> {
        order.push_back("tool " + context.tool_name + " " + context.tool_call_id);
        // q becomes 2 before the tool sees it, and the tool's result is prefixed on the way back.
        arguments["q"] = 2;
        std::string result = co_await next(std::move(arguments), std::move(context));
        co_return "rewritten: " + result;
    }));

    RunResult result = agent.run();
    // outer precedes inner on both model calls, with the one tool interception between them.
    EXPECT_EQ(order, (std::vector<std::string>{"model outer", "model inner", "tool probe c0", "model outer",
                                               "model inner"}));
    ASSERT_EQ(agent.provider->requests.size(), 1U);
    // The provider saw outer's rewrite, because inner passed the parameters through.
    EXPECT_EQ(agent.provider->requests[0].model, "rewritten");
    ASSERT_EQ(agent.tool.seen.size(), 1U);
    EXPECT_EQ(agent.tool.seen[0], json({{"q", 2}}));
    const json& messages = result.output["messages"];
    ASSERT_EQ(messages.size(), 4U);
    // The first reply's content was empty, so only outer's suffix remains.
    EXPECT_EQ(messages[1]["content"], " (seen)");
    EXPECT_EQ(messages[2]["content"], R"(rewritten: probed {"q":2})");
    // inner's own answer still passes back through outer.
    EXPECT_EQ(messages[3]["content"], "answered here (seen)");
}

// Two tenants, hooks and audit, each add an entry to all three seams. Entries of each seam run in
// the order they were added.
TEST(CallSeams, TenantsUnderDistinctNamesKeepTheirOrderAndTheirPlaces) {
    Agent agent({turn(probe_calls(1)), turn({}, "one"), turn({}, "two"), turn({}, "three")});
    std::vector<std::string> log;
    agent.engine->add_provider_call_interceptor("hooks", noting(log, "hooks"));
    agent.engine->add_provider_call_interceptor("audit", noting(log, "audit"));
    agent.engine->add_tool_call_interceptor("hooks", noting_tools(log, "hooks"));
    agent.engine->add_tool_call_interceptor("audit", noting_tools(log, "audit"));
    agent.engine->add_run_observer("hooks", std::make_shared<NotingObserver>(log, "hooks"));
    agent.engine->add_run_observer("audit", std::make_shared<NotingObserver>(log, "audit"));

    run_as(agent, "run-1", "t1");
    // Admissions, first model call, tool call, second model call and results, each for hooks then
    // audit. No "ended" entries appear for this successful run.
    EXPECT_EQ(log, (std::vector<std::string>{"hooks admitted", "audit admitted", "hooks run-1", "audit run-1",
                                             "hooks probe", "audit probe", "hooks run-1", "audit run-1",
                                             "hooks result", "audit result"}));

    // Adding a name again replaces that tenant's entry where it stands; the other stays.
    log.clear();
    // run-2 gets the reply "one", which has no tool calls, so it makes one model call and no tool
    // call. The replaced hooks entry still runs before audit.
    agent.engine->add_provider_call_interceptor("hooks", noting(log, "hooks again"));
    run_as(agent, "run-2", "t2");
    EXPECT_EQ(log, (std::vector<std::string>{"hooks admitted", "audit admitted", "hooks again run-2", "audit run-2",
                                             "hooks result", "audit result"}));

    // Removing one tenant's entries leaves the other's; an absent name is no error.
    log.clear();
    agent.engine->remove_provider_call_interceptor("hooks");
    agent.engine->remove_tool_call_interceptor("hooks");
    agent.engine->remove_run_observer("hooks");
    agent.engine->remove_run_observer("never added");
    run_as(agent, "run-3", "t3");
    // Only audit's entries remain, and run-3 again makes a single model call.
    EXPECT_EQ(log, (std::vector<std::string>{"audit admitted", "audit run-3", "audit result"}));
}

TEST(CallSeams, AnObserverThatRefusesTheInputEndsTheRunAndEveryObserverHearsItEnd) {
    Agent agent({});
    std::vector<std::string> log;
    agent.engine->add_run_observer("guard", std::make_shared<NotingObserver>(log, "guard", true));
    agent.engine->add_run_observer("audit", std::make_shared<NotingObserver>(log, "audit"));
    // guard throws during admission, and the run rethrows it as a runtime_error.
    EXPECT_THROW(agent.run(), std::runtime_error);
    // audit is never admitted because admission stops at guard's throw, yet both observers hear
    // the run end, in the order they were added.
    EXPECT_EQ(log, (std::vector<std::string>{"guard admitted", "guard ended", "audit ended"}));
    EXPECT_TRUE(agent.provider->requests.empty());
}

TEST(CallSeams, EntriesNeedANameAndSomethingToAdd) {
    Agent agent({});
    std::vector<std::string> log;
    // An empty name, an empty interceptor function and a null observer are each refused with
    // invalid_argument.
    EXPECT_THROW(agent.engine->add_provider_call_interceptor("", noting(log, "unnamed")), std::invalid_argument);
    EXPECT_THROW(agent.engine->add_tool_call_interceptor("tools", {}), std::invalid_argument);
    EXPECT_THROW(agent.engine->add_run_observer("observer", nullptr), std::invalid_argument);
}

TEST(CallSeams, TheInterpositionIsTheTerminalCallWhateverWasAddedAfterIt) {
    Agent agent({turn({}, "from the provider")});
    std::vector<std::string> log;
    // The interposition is set before hooks is added, yet hooks still runs first, and the
    // interposition then answers instead of the provider.
    agent.engine->set_provider_interposition(std::make_shared<AnsweringInterposition>(log));
    agent.engine->add_provider_call_interceptor("hooks", noting(log, "hooks"));

    RunResult result = run_as(agent, "run-1", "t1");
    // The interposition logs the node that made the call, here agent.
    EXPECT_EQ(log, (std::vector<std::string>{"hooks run-1", "interposition agent"}));
    EXPECT_EQ(result.output["messages"].back()["content"], "interposed");
    EXPECT_TRUE(agent.provider->requests.empty());

    log.clear();
    // Clearing the interposition with nullptr makes the provider the terminal call again, and
    // hooks keeps its place.
    agent.engine->set_provider_interposition(nullptr);
    result = run_as(agent, "run-2", "t2");
    EXPECT_EQ(log, (std::vector<std::string>{"hooks run-2"}));
    EXPECT_EQ(result.output["messages"].back()["content"], "from the provider");
}

TEST(CallSeams, AnInterpositionLeavesOutOnlyTheEntryItStandsIn) {
    Agent agent({turn({}, "from the provider")});
    std::vector<std::string> log;
    agent.engine->add_provider_call_interceptor("profile", noting(log, "profile"));
    agent.engine->add_provider_call_interceptor("hooks", noting(log, "hooks"));
    // The interposition stands in for profile, so that entry is skipped while hooks, added later,
    // still runs.
    agent.engine->set_provider_interposition(std::make_shared<AnsweringInterposition>(log, "profile"));

    run_as(agent, "run-1", "t1");
    EXPECT_EQ(log, (std::vector<std::string>{"hooks run-1", "interposition agent"}));

    // Once it no longer answers, the entry it stood in for acts again.
    log.clear();
    agent.engine->set_provider_interposition(nullptr);
    run_as(agent, "run-2", "t2");
    EXPECT_EQ(log, (std::vector<std::string>{"profile run-2", "hooks run-2"}));
}

TEST(LLMCall, UsageAndTheInstructionsReachTheRun) {
    auto provider = std::make_shared<ScriptedProvider>(std::deque<model::ChatCompletion>{turn({}, "hello", 9)});
    NodeContext context;
    context.provider = provider;
    context.model = "small";
    context.instructions = "be brief";
    // The node config sets temperature and max_tokens, while the model name and system
    // instructions come from the NodeContext.
    auto engine = GraphEngine::compile(json::parse(R"({
      "channels": {"messages": {"reducer": "append", "default": []}},
      "nodes": {"agent": {"type": "llm_call", "config": {"temperature": 0.5, "max_tokens": 20}}},
      "edges": [{"from": "__start__", "to": "agent"}, {"from": "agent", "to": "__end__"}]})"),
                                       context);
    RunConfig config;
    // An accumulator handed in with the config collects the same 9 tokens the result reports.
    config.usage = std::make_shared<graph::UsageAccumulator>();
    RunResult result = engine->run({config});
    EXPECT_EQ(result.usage.total_tokens, 9);
    EXPECT_EQ(config.usage->snapshot().total_tokens, 9);
    ASSERT_EQ(provider->requests.size(), 1U);
    const model::CompletionParams& params = provider->requests[0];
    EXPECT_EQ(params.model, "small");
    EXPECT_FLOAT_EQ(params.temperature, 0.5F);
    EXPECT_EQ(params.max_tokens, 20);
    // The run got no input, so the request holds only the system message built from the
    // instructions.
    ASSERT_EQ(params.messages.size(), 1U);
    EXPECT_EQ(params.messages[0].role, "system");
    EXPECT_EQ(params.messages[0].content, "be brief");
    // The instructions go to the model but are not written to the messages channel. Only the
    // assistant reply is.
    EXPECT_EQ(result.output["messages"], json::parse(R"([{"role": "assistant", "content": "hello"}])"));
}

TEST(Registration, TheAgentLayerPlugsIntoTheGraphRegistries) {
    agents::register_agents();  // a second call changes nothing
    for (const char* type : {"llm_call", "intent_classifier", "tool_dispatch"}) {
        EXPECT_TRUE(NodeFactory::instance().has_type(type)) << type;
    }
    auto condition = ConditionRegistry::instance().find("has_tool_calls");
    ASSERT_TRUE(condition);

    // A state with one channel, messages, using the append reducer and starting as an empty array.
    auto layout = std::make_shared<const ChannelLayout>(std::vector<ChannelDeclaration>{{"messages", "append", json::array()}});
    ChannelState state(layout);
    // Collects what every registered resume writer would write when a run resumes with the answer
    // "yes".
    auto answer_writes = [&] {
        std::vector<ChannelWrite> writes;
        for (const auto& writer : ResumeWriterRegistry::instance().writers()) {
            for (auto& write : (*writer)(GraphState(state), json("yes"))) writes.push_back(std::move(write));
        }
        return writes;
    };
    // With no messages there are no pending tool calls, so the condition routes to end. The answer
    // is then written as a user message.
    EXPECT_EQ(condition->fn(GraphState(state)), "end");
    auto writes = answer_writes();
    ASSERT_EQ(writes.size(), 1U);
    EXPECT_EQ(writes[0].channel, "messages");
    EXPECT_EQ(writes[0].value, json::parse(R"({"role": "user", "content": "yes"})"));

    // Tool calls still unanswered: the answer is the gate's, not a turn.
    state.values[0] = json::array({model::message_to_json(turn(probe_calls(1)).message)});
    // values[0] is the messages channel, the layout's only one.
    EXPECT_EQ(condition->fn(GraphState(state)), "tools");
    EXPECT_TRUE(answer_writes().empty());

    // A state without a messages channel gets no writes from any writer.
    ChannelState without_messages(
        std::make_shared<const ChannelLayout>(std::vector<ChannelDeclaration>{{"x", "overwrite", json()}}));
    for (const auto& writer : ResumeWriterRegistry::instance().writers()) {
        EXPECT_TRUE((*writer)(GraphState(without_messages), json("yes")).empty());
    }
}

TEST(Messages, TheChannelFormRoundTrips) {
    model::ChatMessage message;
    message.role = "assistant";
    message.content = "calling";
    message.tool_calls = {model::ToolCall{"c1", "search", R"({"q": "x"})"}};
    message.image_urls = {"https://example.invalid/a.png"};
    const json stored = model::message_to_json(message);
    // The exact dump fixes member order and keeps the arguments as the original string, spaces
    // included.
    EXPECT_EQ(stored.dump(),
              R"({"role":"assistant","content":"calling","tool_calls":[{"id":"c1","name":"search","arguments":"{\"q\": \"x\"}"}],"image_urls":["https://example.invalid/a.png"]})");
    const model::ChatMessage back = model::message_from_json(stored, 0);
    EXPECT_EQ(model::message_to_json(back), stored);
    // Arguments stored as an object read back as their JSON text.
    const model::ChatMessage object_args =
        model::message_from_json(json::parse(R"({"role": "assistant", "tool_calls": [{"id": "c", "name": "n", "arguments": {"a": 1}}]})"), 0);
    EXPECT_EQ(object_args.tool_calls[0].arguments, R"({"a":1})");
    // A value that is not an object is refused with runtime_error.
    EXPECT_THROW(model::message_from_json(json("text"), 3), std::runtime_error);
}

}  // namespace
}  // namespace tovaline::graph
