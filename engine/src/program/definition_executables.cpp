/*
 * Lists what a graph definition names from a registry and trial-compiles definitions for
 * admission. for_each_executable reads the "type", "reducer" and "condition" strings of nodes,
 * channels and edges, then recurses into the config.graph of each subgraph node.
 * examine_definition compiles with examine_only set. is_builtin_reducer and unavailable_names read
 * name lists from the JavaScript authoring capability manifest once, on first use.
 */
#include "definition_executables.hpp"

#include <algorithm>

#include "tovaline/graph/engine.hpp"
#include "tovaline/program/authoring_manifest.hpp"

namespace tovaline::program {
namespace {

std::vector<std::string> manifest_names(const char* section, const char* member) {
    // The manifest is built afresh on each call. Both callers keep the result in a function-local
    // static, so this runs at most once per list.
    const json manifest = javascript_authoring_capability_manifest();
    std::vector<std::string> names;
    // get<std::string> throws if the manifest holds a non-string name.
    for (const json& name : manifest[section][member]) names.push_back(name.get<std::string>());
    return names;
}

// The string member `key` of `value`, when it is an object that has one.
const json* string_member(const json& value, const char* key) {
    if (!value.is_object()) return nullptr;
    const auto found = value.find(key);
    // Returns a pointer into value, valid only as long as value lives.
    return found != value.end() && found->is_string() ? &*found : nullptr;
}

// The graph engine's built-in node type that runs the graph in its config's "graph".
constexpr const char* kNestedGraphNode = "subgraph";

}  // namespace

void for_each_executable(const json& definition,
                         const std::function<void(ExecutableKind kind, const std::string& name)>& use) {
    // Iterating a JSON object visits its values, so nodes and channels keyed by name and an edge
    // array are handled alike.
    auto each = [&](const char* member, const char* key, ExecutableKind kind) {
        if (!definition.is_object() || !definition.contains(member)) return;
        const json& entries = definition[member];
        if (!entries.is_object() && !entries.is_array()) return;
        for (const json& entry : entries)
            if (const json* name = string_member(entry, key)) use(kind, name->get<std::string>());
    };
    // Node types are reported before reducers and conditions, and all of this graph's names come
    // before those of any nested graph.
    each("nodes", "type", ExecutableKind::Node);
    each("channels", "reducer", ExecutableKind::Reducer);
    each("edges", "condition", ExecutableKind::Condition);
    // As deep as the definition's JSON, which every parser of definitions bounds.
    const json& nodes = member(definition, "nodes");
    // Only an object of nodes is searched for subgraphs, although the pass above also accepts an
    // array.
    if (!nodes.is_object()) return;
    for (const json& node : nodes) {
        const json* type = string_member(node, "type");
        // A subgraph node without a config.graph is passed along to the recursive call. There the
        // is_object check in each and the nodes check above stop it without reporting anything.
        if (type != nullptr && *type == kNestedGraphNode) for_each_executable(member(member(node, "config"), "graph"), use);
    }
}

void examine_definition(const json& definition) {
    graph::NodeContext context;
    // Nodes are built only to check their configuration and are never run.
    context.examine_only = true;
    graph::GraphEngine::compile(definition, context);
}

bool is_builtin_reducer(const std::string& name) {
    // Initialised once, on first call, with thread-safe static initialisation.
    static const std::vector<std::string> names = manifest_names("registry", "builtin_reducers");
    return std::ranges::find(names, name) != names.end();
}

const std::vector<std::string>& unavailable_names() {
    static const std::vector<std::string> names = manifest_names("language", "unavailable");
    return names;
}

}  // namespace tovaline::program
