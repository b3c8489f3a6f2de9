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
    pybind11::object state;  // the call's GraphState view, made on its first read
    StateView* state_record = nullptr;  // what `state` holds, re-pointed when the view serves a new call
    const graph::NodeInput& get() const;
};

// An input view no one kept, for a node's next call (empty: none yet), and
// its record, found once when the view was made.
struct SpareInputView {
    pybind11::object object;
    NodeInputView* view = nullptr;

    // Lets go of the view without dropping it: a holder's end after the interpreter's (holders.hpp).
    void release() noexcept { object.release(); }
};

// The input view of one node call, open for that call. A view from an earlier
// call that nothing outside it still holds (the view, its state view, its scope)
// is opened again for the next call instead of making new Python objects per
// call; one that a node kept stays closed and is left to its holder. Made,
// used and ended with the interpreter lock held.
class NodeInputCall {
public:
    // `spare`: where a node keeps its view between calls.
    NodeInputCall(SpareInputView& spare, const graph::NodeInput& input);
    ~NodeInputCall();  // closes the scope and keeps the view in `spare` when nothing else holds it
    NodeInputCall(const NodeInputCall&) = delete;
    NodeInputCall& operator=(const NodeInputCall&) = delete;
    const pybind11::object& view() const noexcept { return in_use_.object; }

private:
    SpareInputView& spare_;
    SpareInputView in_use_;
};

// New Python objects for one call; need the interpreter lock.
pybind11::object wrap_graph_state(const graph::GraphState& state, const std::shared_ptr<CallScope>& scope);

}  // namespace tovaline::pybind
