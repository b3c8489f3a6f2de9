// Test-only makers of the program records that only the engine produces (their
// canonical texts, written by the engine, for Python to parse), and calls into
// a registry snapshot's entries the way a program run makes them.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "module/convert.hpp"
#include "tovaline/graph/node_factory.hpp"
#include "tovaline/program/program_bundle.hpp"
#include "tovaline/program/program_result.hpp"
#include "tovaline/program/program_version.hpp"
#include "tovaline/program/registry_snapshot.hpp"

namespace py = pybind11;
using namespace tovaline;
using namespace tovaline::pybind;

namespace {

// A native node that does nothing; only its name is looked at.
class QuietNode final : public graph::GraphNode {
public:
    explicit QuietNode(std::string name) : name_(std::move(name)) {}
    // Completes at once with an empty NodeResult, so running the node has no effect beyond the
    // coroutine itself.
    asio::awaitable<graph::NodeResult> run(graph::NodeInput) override { co_return graph::NodeResult{}; }
    // Hands back exactly the name the factory was given, which is what snapshot_node_name reads
    // back to show which name reached the creator.
    std::string get_name() override { return name_; }

private:
    std::string name_;
};

using Definition = std::pair<std::string, py::object>;
using Diagnostic = std::tuple<std::string, std::string, std::string, py::object>;

}  // namespace

// Adds six functions: one registers a native node type on a given factory, three build engine
// records and return their canonical text, and two call a registry snapshot's node factory or
// reducer as a run would.
void bind_program_testing(py::module_& m) {
    // Takes the module's NodeFactory.instance() (this module links its own engine).
    m.def("register_native_type_with_info",
          [](graph::NodeFactory& factory, const std::string& type, py::object config_schema, py::object effects) {
              // The creator ignores its config and context and always builds a QuietNode, so a
              // type registered here differs from another only in its name and in the schema and
              // effects converted from Python into its NodeTypeInfo.
              factory.register_type(
                  type,
                  [](const std::string& name, const json&, const graph::NodeContext&) {
                      return std::make_unique<QuietNode>(name);
                  },
                  graph::NodeTypeInfo{py_to_json(config_schema), py_to_json(effects)});
          });

    m.def(
        "program_bundle_text",
        [](std::string source_hash, std::string registry_fingerprint, std::vector<Definition> definitions,
           std::vector<Diagnostic> diagnostics, program::ExecutionGuarantee guarantee, std::string entry) {
            program::ProgramBundleData data;
            data.source_hash = std::move(source_hash);
            data.registry_fingerprint = std::move(registry_fingerprint);
            // Fixed value: every bundle made here carries the same compiler build id, whatever the
            // other arguments are.
            data.compiler_build_id = "tovaline-python-program/v1";
            data.execution_guarantee = guarantee;
            data.entry_definition = std::move(entry);
            for (auto& [name, definition] : definitions) {
                // Each Python (name, definition) pair becomes a sealed definition whose middle
                // field is left as an empty string.
                data.sealed_core_definitions.push_back({std::move(name), "", py_to_json(definition)});
            }
            for (auto& [code, message, location, witness] : diagnostics) {
                data.diagnostics.push_back(
                    {std::move(code), std::move(message), std::move(location), py_to_json(witness)});
            }
            // The bundle goes through create before serialising, so the returned text is what the
            // engine itself would write for this data.
            return program::ProgramBundle::create(std::move(data)).serialize_canonical();
        },
        py::arg("source_hash"), py::arg("registry_fingerprint"), py::arg("definitions") = std::vector<Definition>{},
        py::arg("diagnostics") = std::vector<Diagnostic>{},
        py::arg("guarantee") = program::ExecutionGuarantee::Strict, py::arg("entry") = "");

    m.def(
        "program_version_text",
        [](std::string bundle_id, std::string ownership_scope, program::ExecutionGuarantee guarantee) {
            // Only the three given values feed the version; with the default guarantee, a call
            // with just an id and a scope yields a Strict version.
            return program::ProgramVersion::create({std::move(bundle_id), std::move(ownership_scope), guarantee})
                .serialize_canonical();
        },
        py::arg("bundle_id"), py::arg("ownership_scope"), py::arg("guarantee") = program::ExecutionGuarantee::Strict);

    // usage: the six counts in field order; failure: None or a dict of the six failure members.
    m.def(
        "program_result_text",
        [](program::ProgramTerminalStatus status, std::string run_id, std::string version_id, py::object output,
           std::vector<std::uint64_t> usage, program::RunBudget remaining, std::vector<std::string> trace,
           std::optional<py::dict> failure) {
            program::ProgramResultData data;
            data.status = status;
            data.run_id = std::move(run_id);
            data.program_version_id = std::move(version_id);
            data.output = py_to_json(output);
            // Pads a short list with zeros and drops counts past the sixth, so [5, 3] becomes [5,
            // 3, 0, 0, 0, 0] and an empty list gives all zeros.
            usage.resize(6);
            // The sixth count is narrowed to 32 bits, so a value above 4294967295 wraps modulo
            // 2^32 instead of raising.
            data.usage = {usage[0], usage[1], usage[2], usage[3], usage[4], static_cast<std::uint32_t>(usage[5])};
            data.remaining_budget = remaining;
            data.execution_trace = std::move(trace);
            // With failure None the record keeps its default failure; with a dict, each of the six
            // keys must be present, or indexing raises KeyError before any text is made.
            if (failure) {
                const py::dict& f = *failure;
                data.failure = program::ProgramFailure{
                    f["code"].cast<std::string>(),      f["message"].cast<std::string>(),
                    f["operation_id"].cast<std::string>(), f["core_node"].cast<std::string>(),
                    f["attempts"].cast<std::uint32_t>(), py_to_json(f["witness"])};
            }
            return program::ProgramResult::create(std::move(data)).serialize_canonical();
        },
        py::arg("status"), py::arg("run_id"), py::arg("version_id"), py::arg("output") = py::none(),
        py::arg("usage") = std::vector<std::uint64_t>{}, py::arg("remaining") = program::RunBudget{},
        py::arg("trace") = std::vector<std::string>{}, py::arg("failure") = std::nullopt);

    // Makes a node of `type` through the snapshot, as a program run would, and returns its name.
    m.def("snapshot_node_name", [](const program::RegistrySnapshot& snapshot, const std::string& type,
                                   const std::string& node_name, py::object config) {
        // A type unknown to the snapshot raises KeyError carrying that type.
        const program::RegisteredNode* node = snapshot.node(type);
        if (node == nullptr) throw py::key_error(type);
        // Calls the snapshot's stored factory with an empty NodeContext and the converted config;
        // the node lives only long enough to report its name.
        return node->factory(node_name, py_to_json(config), graph::NodeContext{})->get_name();
    });
    m.def("snapshot_reduce", [](const program::RegistrySnapshot& snapshot, const std::string& name,
                                py::object current, py::object incoming) {
        const program::RegisteredReducer* reducer = snapshot.reducer(name);
        if (reducer == nullptr) throw py::key_error(name);
        // Both values go to JSON, the snapshot's reducer combines current with incoming, and the
        // result comes back as a Python object.
        return json_to_py(reducer->reducer(py_to_json(current), py_to_json(incoming)));
    });
}
