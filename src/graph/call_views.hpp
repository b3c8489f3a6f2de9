#pragma once
// Python views of the engine objects a node or condition receives for one call.
// The engine objects live only for that call, so every view holds the call's
// scope and refuses to read once the call has returned: a node that keeps
// `input.state` around gets a RuntimeError instead of reading freed memory.
// Scopes are opened and closed with the interpreter lock held, and views are
// only read with it held, so the check and the read cannot race.

#include <pybind11/pybind11.h>

#include <memory>

#include "tovaline/graph/node_views.hpp"

namespace tovaline::pybind {

struct CallScope {
    bool open = true;
};

// Closes the scope when the call that opened it ends, however it ends.
class OpenCallScope {
public:
    OpenCallScope() : scope_(std::make_shared<CallScope>()) {}
    ~OpenCallScope() { scope_->open = false; }
    OpenCallScope(const OpenCallScope&) = delete;
    OpenCallScope& operator=(const OpenCallScope&) = delete;
    const std::shared_ptr<CallScope>& scope() const noexcept { return scope_; }

private:
    std::shared_ptr<CallScope> scope_;
};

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
