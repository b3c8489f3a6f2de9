// What GraphEngine lends every run of the agents' tool calls: the tool gate and
// the tool execution controller.
#include <pybind11/stl.h>

#include <optional>

#include "agents/bindings.hpp"
#include "graph/bind_engine.hpp"
#include "module/holders.hpp"
#include "module/python_lock.hpp"
#include "module/typed_object.hpp"
#include "tovaline/agents/agents.hpp"
#include "tovaline/agents/tool_policy.hpp"
#include "tovaline/graph/engine.hpp"

namespace py = pybind11;

namespace tovaline::pybind {
namespace {

// How the stubs name a gate: a callable from a call and its context to a
// decision, or None. Any object is taken; a gate that is no callable fails
// the node that consults it.
using ToolGate = Typed<py::typing::Optional<py::typing::Callable<agents::ToolDecision(model::ToolCall, agents::ToolGateContext)>>>;

// The engine's gate slot calls this for every tool call: the Python gate gets
// copies of the call and the context and must answer with a ToolDecision.
asio::awaitable<agents::ToolDecision> tool_gate_adapter(GilHeld<py::object> gate, model::ToolCall call, agents::ToolGateContext context) {
    agents::ToolDecision decision;
    {
        PythonLock gil;
        py::object answer = (*gate)(py::cast(std::move(call)), py::cast(std::move(context)));
        if (!py::isinstance<agents::ToolDecision>(answer)) {
            throw py::type_error("tool gate " + py::repr(*gate).cast<std::string>() + " returned " +
                                 py::str(py::type::handle_of(answer).attr("__qualname__")).cast<std::string>() +
                                 ", not a ToolDecision (ToolDecision.allow(), .deny() or .interrupt())");
        }
        decision = answer.cast<agents::ToolDecision>();
    }
    co_return decision;
}

}  // namespace

void bind_engine_tool_control(py::module_& m) {
    GraphEngineClass cls = registered_graph_engine_class(m);
    cls.def(
        "set_tool_gate",
        [](graph::GraphEngine& self, const ToolGate& gate) {
            if (gate.is_none()) {
                agents::set_tool_gate(self, nullptr);
                return;
            }
            auto holder = hold_py(py::object(gate));
            agents::set_tool_gate(self, [holder](model::ToolCall call, agents::ToolGateContext context) {
                return tool_gate_adapter(holder, std::move(call), std::move(context));
            });
        },
        py::arg("gate"),
        "Intercept every tool call before it runs. The gate, called as `gate(call, gctx) -> ToolDecision`, is "
        "consulted for every call in a batch BEFORE any tool runs, so an Interrupt has no side effects to undo and the "
        "resumed node cannot double-apply a sibling's effects.\n\nIt lives on the engine rather than RunConfig on "
        "purpose: ``resume()`` builds its own RunConfig, so a per-run gate would vanish the moment a human answered the "
        "very prompt it raised, and the dangerous tool would run unchecked. Set it once; it holds for every run and "
        "resume. Pass None to remove it.");
    cls.def(
        "set_tool_execution_controller",
        [](graph::GraphEngine& self, std::optional<std::shared_ptr<agents::ToolExecutionController>> controller) {
            agents::set_tool_execution_controller(self, controller.value_or(nullptr));
        },
        py::arg("controller"),
            "Install the host-owned tool execution controller. Its policies survive run() and resume(); configure "
            "before concurrent use. Pass None to restore the conservative process-default policy.");
}

}  // namespace tovaline::pybind
