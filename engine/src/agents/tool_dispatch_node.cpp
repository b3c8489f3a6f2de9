// "tool_dispatch": runs the tool calls of the conversation's last message. The
// gate rules on every call of the batch before any tool runs; the calls it
// allows then run side by side, each under its tool's execution policy, and
// their results become tool messages in the order of the calls. See docs/dsl.md
// and docs/agents.md.
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>

#include "agent_nodes.hpp"
#include "node_config.hpp"
#include "tovaline/core/message_text.hpp"
#include "tovaline/graph/errors.hpp"
#include "tovaline/model/messages.hpp"
#include "tovaline/agents/tool_execution.hpp"
#include "tovaline/agents/agents.hpp"
#include "tovaline/model/call_interceptors.hpp"
#include "tovaline/model/tool.hpp"

namespace tovaline::agents {

namespace {

// One call of the batch and what becomes of it. `arguments` may hold values a
// gate injected: they stay here and in the tool's execution, nowhere else.
struct PlannedCall {
    const model::ToolCall* call = nullptr;
    model::Tool* tool = nullptr;
    json arguments;
    std::optional<std::string> reply;  // set when the tool does not run
};

// Runs the tool under its execution policy: the call at the end of the run's
// tool-call interceptors, when it has any.
asio::awaitable<std::string> run_tool(model::Tool* tool, json arguments, model::ToolExecutionContext context,
                                      std::shared_ptr<ToolExecutionController> controller) {
    ToolExecutionController& enforcer = controller ? *controller : default_tool_execution_controller();
    std::shared_ptr<core::CancelToken> cancel = context.cancel_token;
    const std::string name = context.tool_name;
    ToolRun body = [tool, &arguments, &context]() -> asio::awaitable<std::string> {
        if (auto* contextual = dynamic_cast<model::ContextualAsyncTool*>(tool)) {
            return contextual->execute_with_context(arguments, context);
        }
        return tool->execute_async(arguments);
    };
    auto admitted = execute_under_policy(enforcer, name, arguments, std::move(cancel), std::move(body));
    std::string result = co_await std::move(admitted);
    co_return result;
}

// One tool call of the batch, through the interceptors when there are any. The
// caller keeps `interceptors` alive until the call is answered.
asio::awaitable<std::string> call_tool(const model::ToolCallInterceptors* interceptors, model::Tool* tool, json arguments,
                                       model::ToolExecutionContext context,
                                       std::shared_ptr<ToolExecutionController> controller) {
    if (interceptors == nullptr || interceptors->empty()) {
        return run_tool(tool, std::move(arguments), std::move(context), std::move(controller));
    }
    return interceptors->call(
        [tool, controller = std::move(controller)](json args, model::ToolExecutionContext call_context) {
            return run_tool(tool, std::move(args), std::move(call_context), controller);
        },
        std::move(arguments), std::move(context));
}

// The tool calls of the latest assistant message that no tool message answers
// yet. Other turns may follow it (a resumed run adds the human's answer as a
// user turn).
std::vector<model::ToolCall> unanswered_calls(const std::vector<model::ChatMessage>& messages) {
    std::vector<std::string> answered;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->role == "tool") answered.push_back(it->tool_call_id);
        if (it->role != "assistant") continue;
        std::vector<model::ToolCall> calls;
        for (const auto& call : it->tool_calls) {
            if (std::find(answered.begin(), answered.end(), call.id) == answered.end()) calls.push_back(call);
        }
        return calls;
    }
    return {};
}

class ToolDispatchNode final : public graph::GraphNode {
public:
    ToolDispatchNode(std::string name, std::map<std::string, model::Tool*> tools) : name_(std::move(name)), tools_(std::move(tools)) {}

    asio::awaitable<graph::NodeResult> run(graph::NodeInput input) override {
        const graph::RunContext& ctx = *input.ctx;
        const std::vector<model::ToolCall> calls = unanswered_calls(input.state->get_messages());
        if (calls.empty()) co_return graph::NodeResult{};
        // Only the gate pauses this node. Without it the human's answer would
        // never be asked about, and a "no" would run the tool all the same.
        if (ctx.resume.own_pause && !agents::tool_gate(ctx)) {
            throw std::runtime_error("tool_dispatch node " + core::quote(name_) + " of thread " +
                                     core::quote(ctx.identity.thread_id) +
                                     " resumes a pause of the tool gate, but this engine has no tool gate: install it "
                                     "(set_tool_gate) and resume again; no tool ran");
        }

        std::vector<PlannedCall> plan(calls.size());
        for (std::size_t i = 0; i < calls.size(); ++i) {
            plan[i].call = &calls[i];
            co_await decide(plan[i], ctx);
        }

        // The allowed calls run side by side on this run's executor; the node
        // waits for all of them (a timer that the last one to finish cancels).
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer all_done(executor, asio::steady_timer::time_point::max());
        std::size_t remaining = 0;
        std::vector<std::exception_ptr> errors(plan.size());
        const auto interceptors = ctx.services.extensions.get<model::ToolCallInterceptors>();  // held until every call is answered
        for (std::size_t i = 0; i < plan.size(); ++i) {
            if (plan[i].reply) continue;
            ++remaining;
            asio::co_spawn(executor,
                           call_tool(interceptors.get(), plan[i].tool, plan[i].arguments,
                                     execution_context(*plan[i].call, input), agents::tool_execution_controller(ctx)),
                           [&, i](std::exception_ptr error, std::string text) {
                               errors[i] = error;
                               plan[i].reply = std::move(text);
                               if (--remaining == 0) all_done.cancel();
                           });
        }
        while (remaining > 0) {
            asio::error_code ignored;
            co_await all_done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        // A failing tool fails the node, once its siblings have finished.
        for (const auto& error : errors) {
            if (error) std::rethrow_exception(error);
        }

        json replies = json::array();
        for (const auto& planned : plan) {
            model::ChatMessage reply;
            reply.role = "tool";
            reply.content = *planned.reply;
            reply.tool_call_id = planned.call->id;
            reply.tool_name = planned.call->name;
            replies.push_back(model::message_to_json(reply));
        }
        graph::NodeResult result;
        result.writes.push_back(graph::ChannelWrite{model::MESSAGES_CHANNEL, std::move(replies), graph::ChannelWrite::Mode::REDUCE});
        co_return result;
    }

    std::string get_name() override { return name_; }

private:
    // Asks the gate about one call and settles its tool and arguments, or the
    // reply the model gets instead. A gate that fails fails the node before any
    // tool of the batch has run; an Interrupt pauses the run the same way.
    asio::awaitable<void> decide(PlannedCall& planned, const graph::RunContext& ctx) {
        const model::ToolCall& call = *planned.call;
        std::optional<json> rewritten;
        if (auto gate = agents::tool_gate(ctx)) {
            auto verdict = (*gate)(call, ToolGateContext{ctx.resume.value, ctx.identity.thread_id, ctx.identity.step});
            ToolDecision decision = co_await std::move(verdict);
            switch (decision.kind) {
                case ToolDecision::Kind::Allow:
                    rewritten = std::move(decision.args);
                    break;
                case ToolDecision::Kind::Deny:
                    planned.reply = decision.reason;
                    co_return;
                case ToolDecision::Kind::Interrupt:
                    throw graph::NodeInterrupt(decision.reason,
                                        json{{"reason", decision.reason},
                                             {"value", decision.payload.value_or(json())},
                                             {"tool_call", {{"id", call.id}, {"name", call.name}}}});
                default:
                    throw std::runtime_error("tool gate returned an unknown decision for tool " +
                                             core::quote(call.name));
            }
        }
        auto tool = tools_.find(call.name);
        if (tool == tools_.end()) {
            planned.reply = "error: there is no tool named " + core::quote(call.name);
            co_return;
        }
        planned.tool = tool->second;
        if (rewritten) {
            planned.arguments = std::move(*rewritten);
        } else {
            planned.arguments = parse_json_or_discarded(call.arguments.empty() ? "{}" : call.arguments);
        }
        if (!planned.arguments.is_object()) {
            planned.reply = "error: the arguments of tool " + core::quote(call.name) + " are not a JSON object";
        }
    }

    model::ToolExecutionContext execution_context(const model::ToolCall& call, const graph::NodeInput& input) const {
        const graph::RunContext& ctx = *input.ctx;
        model::ToolExecutionContext context;
        context.cancel_token = ctx.stop.cancel_token;
        context.store = ctx.services.store;
        context.thread_id = ctx.identity.thread_id;
        context.node_name = name_;
        context.tool_name = call.name;
        context.tool_call_id = call.id;
        context.step = ctx.identity.step;
        context.attempt = 1;
        context.streaming = input.stream_cb != nullptr;
        context.resumed = ctx.resume.value.has_value();
        return context;
    }

    std::string name_;
    std::map<std::string, model::Tool*> tools_;
};

}  // namespace

void register_tool_dispatch(graph::NodeFactory& factory) {
    factory.register_type(
        "tool_dispatch",
        [](const std::string& name, const json& config, const graph::NodeContext& context) -> std::unique_ptr<graph::GraphNode> {
            const NodeConfig cfg(config, "tool_dispatch node " + core::quote(name), {});
            std::map<std::string, model::Tool*> tools;
            for (model::Tool* tool : context.tools) {
                if (!tools.emplace(tool->get_name(), tool).second) cfg.fail("two tools are named " +
                                                                            core::quote(tool->get_name()));
            }
            return std::make_unique<ToolDispatchNode>(name, std::move(tools));
        },
        graph::NodeTypeInfo{NodeConfig::schema(json::object()), json()});
}

}  // namespace tovaline::agents
