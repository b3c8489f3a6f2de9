#pragma once
// Python views of the engine objects a node or condition receives for one call.
// The engine objects live only for that call, so every view holds the call's
// scope and refuses to read once the call has returned: a node that keeps
// `input.state` around gets a RuntimeError instead of reading freed memory.
// Views are only read with the interpreter lock held, so the check and the read
// cannot race with the end of the call.

#include <pybind11/pybind11.h>

#include <memory>

#include "module/call_scope.hpp"
#include "tovaline/graph/run_context.hpp"

namespace tovaline::pybind {

struct StateView {
    const graph::GraphState* state;
    std::shared_ptr<CallScope> scope;
    const graph::GraphState& get() const;
};

struct RunContextView {
    const graph::RunContext* ctx;
    std::shared_ptr<CallScope> scope;
    const graph::RunContext& get() const;
};

struct NodeInputView {
    graph::NodeInput input;
    std::shared_ptr<CallScope> scope;
    const graph::NodeInput& get() const;
};

// New Python objects for one call; need the interpreter lock.
pybind11::object wrap_graph_state(const graph::GraphState& state, const std::shared_ptr<CallScope>& scope);
pybind11::object wrap_node_input(const graph::NodeInput& input, const std::shared_ptr<CallScope>& scope);

}  // namespace tovaline::pybind
