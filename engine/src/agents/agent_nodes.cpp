/*
 * Registers the built-in model and tool-dispatch node types with a given factory.
 */
#include "agent_nodes.hpp"

namespace tovaline::graph {

void register_agent_node_types(NodeFactory& factory) {
    nodes::register_model_nodes(factory);
    nodes::register_tool_dispatch(factory);
}

}  // namespace tovaline::graph
