// Tool execution policies: ToolConcurrency, ToolExecutionPolicy, the registry and the controller.
#include <memory>
#include <string>
#include <string_view>

#include "agents/bindings.hpp"
#include "graph/record_properties.hpp"
#include "tovaline/agents/tool_policy.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

void bind_tool_policies(py::module_& m) {
    py::enum_<ToolConcurrency>(m, "ToolConcurrency", "Host-declared concurrency contract for one named tool.")
        .value("Reentrant", ToolConcurrency::Reentrant)
        .value("KeyedExclusive", ToolConcurrency::KeyedExclusive)
        .value("Exclusive", ToolConcurrency::Exclusive)
        .value("Capacity", ToolConcurrency::Capacity)
        .value("SingleFlight", ToolConcurrency::SingleFlight)
        .value("ExternalLimited", ToolConcurrency::ExternalLimited);

    // Policies are values: every hand-over to or from a registry copies or moves
    // the whole record, so Python never aliases a policy the registry holds.
    py::class_<ToolExecutionPolicy> policy(m, "ToolExecutionPolicy",
                                           "Host-owned execution policy. The default is keyed-exclusive: repeated "
                                           "calls to one tool serialize until the host explicitly widens it.");
    policy.def(py::init<>())
        .def_property(
            "concurrency", [](const ToolExecutionPolicy& self) { return self.concurrency; },
            [](ToolExecutionPolicy& self, ToolConcurrency value) { self.concurrency = value; })
        .def_readwrite("capacity", &ToolExecutionPolicy::capacity)
        .def_readwrite("max_pending", &ToolExecutionPolicy::max_pending);
    def_text_property(policy, "resource_key_template", &ToolExecutionPolicy::resource_key_template);
    policy.def("validate", &ToolExecutionPolicy::validate);

    py::class_<ToolExecutionPolicyRegistry, std::shared_ptr<ToolExecutionPolicyRegistry>>(
        m, "ToolExecutionPolicyRegistry", "Thread-safe host-owned policies keyed by exact tool name.")
        .def(py::init<>())
        .def(
            "upsert",
            [](ToolExecutionPolicyRegistry& self, std::string tool_name, ToolExecutionPolicy policy) {
                self.upsert(std::move(tool_name), std::move(policy));
            },
            py::arg("tool_name"), py::arg("policy"), "Replace the host policy for one exact tool name.")
        .def("erase", &ToolExecutionPolicyRegistry::erase, py::arg("tool_name"))
        .def(
            "set_default",
            [](ToolExecutionPolicyRegistry& self, ToolExecutionPolicy policy) {
                self.set_default(std::move(policy));
            },
            py::arg("policy"))
        .def("resolve", &ToolExecutionPolicyRegistry::resolve, py::arg("tool_name"));

    py::class_<ToolExecutionController, std::shared_ptr<ToolExecutionController>>(
        m, "ToolExecutionController",
        "Host-shareable boundary that enforces ToolExecutionPolicyRegistry before every graph tool invocation.")
        .def(py::init([](std::shared_ptr<ToolExecutionPolicyRegistry> policies) {
                 return std::make_shared<ToolExecutionController>(
                     ToolExecutionControllerConfig{std::move(policies), nullptr, nullptr});
             }),
             py::arg("policies") = py::none(),
             "Create a controller. Pass one registry to share resource limits across engines.")
        // The registry's own Python object comes back while it is alive.
        .def_property_readonly("policies", &ToolExecutionController::policies);
}

}  // namespace tovaline::pybind
