#pragma once
// How the agent layer plugs into the graph core: its node types, its
// condition and its resume behaviour go into the graph's registries, and what
// an engine lends its runs (the tool gate, the tool execution controller)
// travels in the run's extensions. See docs/architecture.md.

#include <memory>

#include "tovaline/agents/tool_gate.hpp"
#include "tovaline/graph/engine.hpp"
#include "tovaline/graph/run_context.hpp"

namespace tovaline::agents {

class ToolExecutionController;

// Registers "llm_call", "intent_classifier" and "tool_dispatch" with the node
// factory, "has_tool_calls" with the condition registry and the chat turn a
// resume answer becomes with the resume writers. Once per process; later
// calls do nothing, so a host may call it wherever it starts.
void register_agents();

// The gate every later run of `engine` asks before a tool call; empty removes it.
void set_tool_gate(graph::GraphEngine& engine, ToolGate gate);
ToolGate tool_gate(const graph::GraphEngine& engine);
// The controller of every later run's tool calls; null: the process default.
void set_tool_execution_controller(graph::GraphEngine& engine, std::shared_ptr<ToolExecutionController> controller);

// What a run's nodes read: null when the engine has no gate (no controller).
std::shared_ptr<const ToolGate> tool_gate(const graph::RunContext& ctx);
std::shared_ptr<ToolExecutionController> tool_execution_controller(const graph::RunContext& ctx);

}  // namespace tovaline::agents
