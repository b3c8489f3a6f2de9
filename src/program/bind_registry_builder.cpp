// ProgramRegistryBuilder: collects executables already registered by name in
// the process-wide node factory and reducer and condition registries, gives
// each a manifest, and seals them into a ProgramRegistrySnapshot once. The
// snapshot reaches Python callables only through the graph bindings' bridges,
// which look them up by name and take the interpreter lock themselves.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "program/bindings.hpp"
#include "tovaline/graph/node_factory.hpp"
#include "tovaline/graph/registries.hpp"
#include "tovaline/program/registry_snapshot.hpp"

namespace py = pybind11;

namespace tovaline::pybind {
namespace {

using program::ExecutableKind;
using program::ExecutableManifest;
using program::ExecutionGuarantee;

// This origin tag is stamped into every manifest made by manifest_of, for nodes, reducers and
// conditions alike.
constexpr const char* kOrigin = "python-registered-executable";

// Reducers and conditions use the defaults: no capabilities, no effects and the Strict guarantee.
// Only registered nodes pass their own values.
ExecutableManifest manifest_of(ExecutableKind kind, std::string name, std::string semantic_version,
                               std::string implementation_digest, std::vector<std::string> capabilities = {},
                               std::vector<std::string> effects = {},
                               ExecutionGuarantee guarantee = ExecutionGuarantee::Strict) {
    // The braces fill ExecutableManifest positionally, so the order here must follow the struct's
    // field order.
    return ExecutableManifest{kind,    std::move(name),         std::move(semantic_version),
                              std::move(implementation_digest), 0,
                              kOrigin, std::move(capabilities), std::move(effects),
                              {},      guarantee};
}

// Makes a node through whatever factory the node factory holds under the type
// when the node is made; it keeps nothing but the type's name.
struct RegisteredNodeFactory {
    std::string type_name;

    std::unique_ptr<graph::GraphNode> operator()(const std::string& node_name, const json& config,
                                                 const graph::NodeContext& context) const {
        // The node type is looked up by name each time a node is made, so an unknown type fails at
        // node creation rather than when it is added.
        return graph::NodeFactory::instance().create(type_name, node_name, config, context);
    }
};

// The engine builder until build() takes it; without one the builder is sealed.
class ProgramRegistryBuilderBinding {
public:
    // Every add method and build pass through here. After build, any further call throws
    // logic_error, which pybind11 raises in Python as RuntimeError.
    program::RegistrySnapshotBuilder& open() {
        if (!builder_) throw std::logic_error("ProgramRegistryBuilder is already sealed");
        return *builder_;
    }

    // Sealed from here on, whatever the engine's build does.
    program::RegistrySnapshot build() {
        // The builder is moved out and builder_ is reset before the engine build runs. That way a
        // throwing build still leaves the binding sealed, and a second build() raises.
        program::RegistrySnapshotBuilder builder = std::move(open());
        builder_.reset();
        return std::move(builder).build();
    }

private:
    // The optional starts engaged through in_place, so a newly constructed binding is open.
    std::optional<program::RegistrySnapshotBuilder> builder_{std::in_place};
};

using Binding = ProgramRegistryBuilderBinding;

}  // namespace

// Each add method returns &self with the reference policy, so Python gets back the same builder
// object and calls can be chained.
void bind_registry_builder(py::module_& m) {
    py::class_<Binding>(m, "ProgramRegistryBuilder")
        .def(py::init<>())
        .def(
            "add_registered_node",
            [](Binding& self, const std::string& type_name, std::string semantic_version,
               std::string implementation_digest, std::vector<std::string> required_capabilities,
               std::vector<std::string> declared_effects, ExecutionGuarantee execution_guarantee) {
                program::RegistrySnapshotBuilder& builder = self.open();
                const graph::NodeFactory& factory = graph::NodeFactory::instance();
                json config_schema = factory.config_schema(type_name);
                json node_effects = factory.node_effects(type_name);
                // If the factory reports no object schema for the type, the node accepts any
                // object config, {"type": "object"}. For example, a null schema becomes that
                // default.
                if (!config_schema.is_object()) config_schema = json{{"type", "object"}};
                // Non-object effect data from the factory is replaced by an empty object.
                if (!node_effects.is_object()) node_effects = json::object();
                builder.add_node(manifest_of(ExecutableKind::Node, type_name, std::move(semantic_version),
                                             std::move(implementation_digest), std::move(required_capabilities),
                                             std::move(declared_effects), execution_guarantee),
                                 RegisteredNodeFactory{type_name}, std::move(config_schema), std::move(node_effects),
                                 {});
                return &self;
            },
            py::return_value_policy::reference, py::arg("type_name"), py::arg("semantic_version"),
            py::arg("implementation_digest"),
            py::arg("required_capabilities") = std::vector<std::string>{},
            py::arg("declared_effects") = std::vector<std::string>{},
            py::arg("execution_guarantee") = ExecutionGuarantee::Strict)
        .def(
            "add_registered_reducer",
            [](Binding& self, const std::string& name, std::string semantic_version,
               std::string implementation_digest) {
                program::RegistrySnapshotBuilder& builder = self.open();
                // Unlike nodes, the reducer function itself is fetched from the registry now.
                // Later registry changes therefore do not reach this snapshot.
                graph::ReducerFn reducer = graph::ReducerRegistry::instance().get(name);
                builder.add_reducer(manifest_of(ExecutableKind::Reducer, name, std::move(semantic_version),
                                                std::move(implementation_digest)),
                                    std::move(reducer));
                return &self;
            },
            py::return_value_policy::reference, py::arg("name"), py::arg("semantic_version"),
            py::arg("implementation_digest"))
        .def(
            "add_registered_condition",
            [](Binding& self, const std::string& name, std::string semantic_version,
               std::string implementation_digest) {
                program::RegistrySnapshotBuilder& builder = self.open();
                const graph::ConditionRegistry& registry = graph::ConditionRegistry::instance();
                graph::ConditionFn condition = registry.get(name);
                // The condition spec may be absent, and the optional is passed on unchanged to
                // add_condition.
                std::optional<graph::ConditionSpec> spec = registry.condition_spec(name);
                builder.add_condition(manifest_of(ExecutableKind::Condition, name, std::move(semantic_version),
                                                  std::move(implementation_digest)),
                                      std::move(condition), std::move(spec));
                return &self;
            },
            py::return_value_policy::reference, py::arg("name"), py::arg("semantic_version"),
            py::arg("implementation_digest"))
        .def("build", &Binding::build);
}

}  // namespace tovaline::pybind
