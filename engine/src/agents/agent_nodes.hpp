#pragma once
// Registration of the built-in agent node types (see docs/dsl.md).

#include "tovaline/graph/node_factory.hpp"

namespace tovaline::graph::nodes {

void register_model_nodes(NodeFactory& factory);     // "llm_call", "intent_classifier"
void register_tool_dispatch(NodeFactory& factory);  // "tool_dispatch"

}  // namespace tovaline::graph::nodes
