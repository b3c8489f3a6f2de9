// Tool execution policies: ToolConcurrency, ToolExecutionPolicy, the registry and the controller.
#include <memory>
#include <string>
#include <string_view>

#include "agents/bindings.hpp"
#include "module/enum_binding.hpp"
#include "module/maybe_shared.hpp"
#include "module/record_property.hpp"
#include "module/record_properties.hpp"
#include "tovaline/agents/tool_policy.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

// Bound in dependency order: the enum before the policy whose concurrency property takes it, the
// policy before the registry whose methods take it, and the registry before the controller that
// wraps it.
void bind_tool_policies(py::module_& m) {
    bind_enum<agents::ToolConcurrency>(m, "Host-declared concurrency contract for one named tool.");

    // Policies are values: every hand-over to or from a registry copies or moves
    // the whole record, so Python never aliases a policy the registry holds.
    py::class_<agents::ToolExecutionPolicy> policy(m, "ToolExecutionPolicy",
                                           "Host-owned execution policy. The default is keyed-exclusive: repeated "
                                           "calls to one tool serialize until the host explicitly widens it.");
    // There is only a default constructor, so a policy is configured field by field afterwards and
    // can then be checked with validate().
    policy.def(py::init<>());
    def_record_property(
        policy, "concurrency", [](const agents::ToolExecutionPolicy& self) { return self.concurrency; },
        [](agents::ToolExecutionPolicy& self, agents::ToolConcurrency value) { self.concurrency = value; });
    policy.def_readwrite("capacity", &agents::ToolExecutionPolicy::capacity)
        .def_readwrite("max_pending", &agents::ToolExecutionPolicy::max_pending);
    def_text_property(policy, "resource_key_template", &agents::ToolExecutionPolicy::resource_key_template);
    policy.def("validate", &agents::ToolExecutionPolicy::validate);

    // Held by shared_ptr so one registry can sit behind several controllers at once; upsert and
    // set_default take the policy by value and move that copy in, which keeps Python from aliasing
    // a stored policy.
    py::class_<agents::ToolExecutionPolicyRegistry, std::shared_ptr<agents::ToolExecutionPolicyRegistry>>(
        m, "ToolExecutionPolicyRegistry", "Thread-safe host-owned policies keyed by exact tool name.")
        .def(py::init<>())
        .def(
            "upsert",
            [](agents::ToolExecutionPolicyRegistry& self, std::string tool_name, agents::ToolExecutionPolicy policy) {
                self.upsert(std::move(tool_name), std::move(policy));
            },
            py::arg("tool_name"), py::arg("policy"), "Replace the host policy for one exact tool name.")
        .def("erase", &agents::ToolExecutionPolicyRegistry::erase, py::arg("tool_name"))
        .def(
            "set_default",
            [](agents::ToolExecutionPolicyRegistry& self, agents::ToolExecutionPolicy policy) {
                self.set_default(std::move(policy));
            },
            py::arg("policy"))
        .def("resolve", &agents::ToolExecutionPolicyRegistry::resolve, py::arg("tool_name"));

    // Also held by shared_ptr, the type GraphEngine.set_tool_execution_controller takes, so one
    // controller can be installed on several engines.
    py::class_<agents::ToolExecutionController, std::shared_ptr<agents::ToolExecutionController>>(
        m, "ToolExecutionController",
        "Host-shareable boundary that enforces ToolExecutionPolicyRegistry before every graph tool invocation.")
        .def(py::init([](MaybeShared<agents::ToolExecutionPolicyRegistry> policies) {
                 // Only the registry is supplied and the config's other two members stay null.
                 // With the default None, the handle is passed on as MaybeShared left it, and the
                 // controller's constructor decides what an absent registry means.
                 return std::make_shared<agents::ToolExecutionController>(
                     agents::ToolExecutionControllerConfig{std::move(policies.handle), nullptr, nullptr});
             }),
             py::arg("policies") = py::none(),
             "Create a controller. Pass one registry to share resource limits across engines.")
        // The registry's own Python object comes back while it is alive.
        .def_property_readonly("policies", &agents::ToolExecutionController::policies);
}

}  // namespace tovaline::pybind
