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

// A node whose every call ends on the calling thread without waiting on
// anything (plain native code, a synchronous Python call). The engine calls
// `run_in_place` directly: a task that cannot wait has no use for the
// coroutine, and the hand-off through the step's task drivers costs more than
// a small node's own work. `run` is kept for those that await their nodes
// (interceptors).
class InPlaceNode : public GraphNode {
public:
    virtual NodeResult run_in_place(NodeInput input) = 0;
    asio::awaitable<NodeResult> run(NodeInput input) final { co_return run_in_place(input); }
};

}  // namespace tovaline::graph
