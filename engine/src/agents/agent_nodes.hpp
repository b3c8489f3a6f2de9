#pragma once
// Registration of the built-in agent node types (see docs/dsl.md).

#include "tovaline/graph/node_factory.hpp"

namespace tovaline::agents {

void register_model_nodes(graph::NodeFactory& factory);     // "llm_call", "intent_classifier"
void register_tool_dispatch(graph::NodeFactory& factory);  // "tool_dispatch"

}  // namespace tovaline::agents
