#pragma once
// The interface every node of a compiled graph implements.

#include <asio/awaitable.hpp>

#include <string>

#include "tovaline/graph/node_result.hpp"
#include "tovaline/graph/run_context.hpp"

namespace tovaline::graph {

// One node of a compiled graph. `run` may be called from any engine thread and,
// for different runs, concurrently.
class GraphNode {
public:
    virtual ~GraphNode() = default;
    virtual asio::awaitable<NodeResult> run(NodeInput input) = 0;
    virtual std::string get_name() = 0;
};

}  // namespace tovaline::graph
