// ToolGateContext and ToolDecision: what crosses the tool gate.
#include <string>

#include "agents/bindings.hpp"
#include "module/enum_binding.hpp"
#include "module/record_properties.hpp"
#include "tovaline/agents/tool_gate.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

// Binds the record a gate receives and the one it must return; the engine's gate adapter rejects
// any other return type with a TypeError.
void bind_tool_gate(py::module_& m) {
    // Made by the engine only; Python reads its copy.
    py::class_<agents::ToolGateContext>(m, "ToolGateContext", "What a tool gate is told about the run it is gating.")
        .def_property_readonly(
            "resume_value", [](const agents::ToolGateContext& self) { return optional_json_to_py(self.resume_value); },
            "The human's answer from engine.resume(). None until someone has actually answered \u2014 which is "
            "how a gate tells \"nobody has been asked yet\" from \"the answer was no\", and therefore how it "
            "avoids interrupting forever.")
        .def_readonly("thread_id", &agents::ToolGateContext::thread_id)
        .def_readonly("step", &agents::ToolGateContext::step);

    // Made only through the three factories. The rewritten arguments and the
    // payload are not readable from Python, and there is no repr that could
    // show them: allow() arguments may carry injected credentials.
    py::class_<agents::ToolDecision> decision(
        m, "ToolDecision",
        "A gate's verdict on one tool call: Allow (optionally with rewritten arguments), Deny (the model is told "
        "why), or Interrupt (pause and ask a human).");
    // Bound into the ToolDecision class scope rather than the module, so Python reaches the kind
    // values through ToolDecision.
    bind_enum<agents::ToolDecision::Kind>(decision);
    // No init is bound, so allow, deny and interrupt are the only ways to build a decision from
    // Python; afterwards only kind and reason can be read back.
    decision.def_property_readonly("kind", [](const agents::ToolDecision& self) { return self.kind; })
        .def_readonly("reason", &agents::ToolDecision::reason)
        .def_static(
            "allow", [](const py::object& args) { return agents::ToolDecision::allow(optional_py_to_json(args)); },
            py::arg("args") = py::none(),
            "Run the tool. Pass a dict to rewrite its arguments \u2014 that is how ambient values (tenant, "
            "thread, credentials) get injected without every tool having to know about them.")
        .def_static(
            "deny", [](std::string reason) { return agents::ToolDecision::deny(std::move(reason)); }, py::arg("reason"),
            "Do not run the tool. The reason goes back to the model as the tool's result, so it can react "
            "instead of asking for the same tool again next turn.")
        .def_static(
            "interrupt",
            [](std::string reason, const py::object& payload) {
                // The reason is moved into the decision, and the payload goes through the same
                // optional conversion as allow()'s args with the same None default, so
                // interrupt(reason) alone hands that converter None.
                return agents::ToolDecision::interrupt(std::move(reason), optional_py_to_json(payload));
            },
            py::arg("reason"), py::arg("payload") = py::none(),
            "Do not run the tool, and pause the whole run for a human. The payload surfaces at "
            "RunResult.interrupt_value[\"value\"] to render a prompt from; answer with engine.resume(thread_id, "
            "...), which the gate reads back on ToolGateContext.resume_value.");
}

}  // namespace tovaline::pybind
