// The agent layer's registrations with the graph core and its run extensions.
#include "tovaline/agents/agents.hpp"

#include <mutex>

#include "agent_nodes.hpp"
#include "tovaline/graph/registries.hpp"
#include "tovaline/graph/resume_writers.hpp"
#include "tovaline/model/messages.hpp"

namespace tovaline::agents {

namespace {

// The controller as a run extension (the extension's value is immutable, the
// controller it points to is not).
struct ToolControllerSlot {
    std::shared_ptr<ToolExecutionController> controller;
};

bool has_pending_tool_calls(const json& message) {
    const json& calls = member(message, "tool_calls");
    return calls.is_array() && !calls.empty();
}

std::string has_tool_calls(const graph::GraphState& state) {
    const json& messages = state.value(model::MESSAGES_CHANNEL);
    if (!messages.is_array() || messages.empty()) return "end";
    return has_pending_tool_calls(messages.back()) ? "tools" : "end";
}

// In a graph with a "messages" channel the human's answer is also a user turn,
// unless the conversation ends with an assistant turn whose tool calls are still
// unanswered (a tool gate paused the batch): chat services require the tool
// results right after that turn, and the gate reads the answer from its context.
std::vector<graph::ChannelWrite> answer_as_user_turn(const graph::GraphState& state, const json& answer) {
    if (!state.has_channel(model::MESSAGES_CHANNEL)) return {};
    const json& messages = state.value(model::MESSAGES_CHANNEL);
    if (messages.is_array() && !messages.empty()) {
        const json& last = messages.back();
        if (member(last, "role") == "assistant" && has_pending_tool_calls(last)) return {};
    }
    json turn{{"role", "user"}, {"content", answer.is_string() ? answer.get<std::string>() : answer.dump()}};
    return {graph::ChannelWrite{model::MESSAGES_CHANNEL, std::move(turn)}};
}

}  // namespace

void register_agents() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto& factory = graph::NodeFactory::instance();
        agents::register_model_nodes(factory);
        agents::register_tool_dispatch(factory);
        graph::ConditionRegistry::instance().register_condition(
            "has_tool_calls", has_tool_calls,
            graph::ConditionSpec{"\"tools\" when the last message has tool calls, else \"end\"",
                                 {"tools", "end"},
                                 {"messages"}});
        graph::ResumeWriterRegistry::instance().register_writer("chat turn", answer_as_user_turn);
    });
}

void set_tool_gate(graph::GraphEngine& engine, ToolGate gate) {
    engine.set_extension<ToolGate>(gate ? std::make_shared<const ToolGate>(std::move(gate)) : nullptr);
}

ToolGate tool_gate(const graph::GraphEngine& engine) {
    auto gate = engine.extension<ToolGate>();
    return gate ? *gate : ToolGate{};
}

void set_tool_execution_controller(graph::GraphEngine& engine, std::shared_ptr<ToolExecutionController> controller) {
    engine.set_extension<ToolControllerSlot>(
        controller ? std::make_shared<const ToolControllerSlot>(ToolControllerSlot{std::move(controller)}) : nullptr);
}

std::shared_ptr<const ToolGate> tool_gate(const graph::RunContext& ctx) { return ctx.services.extensions.get<ToolGate>(); }

std::shared_ptr<ToolExecutionController> tool_execution_controller(const graph::RunContext& ctx) {
    auto slot = ctx.services.extensions.get<ToolControllerSlot>();
    return slot ? slot->controller : nullptr;
}

}  // namespace tovaline::agents
