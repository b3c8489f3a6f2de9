// Node types every engine has.
#include "tovaline/graph/node_factory.hpp"

namespace tovaline::graph {

void register_builtin_node_types(NodeFactory& /*factory*/) {}

}  // namespace tovaline::graph
