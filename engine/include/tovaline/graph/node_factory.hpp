#pragma once
// The process-wide registry of node types that the compiler
// builds them from, by the "type" of each node in a graph definition.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovaline/graph/named_entries.hpp"
#include "tovaline/graph/node_context.hpp"
#include "tovaline/graph/graph_node.hpp"
#include "tovaline/core/json.hpp"

namespace tovaline::graph {

using NodeFactoryFn =
    std::function<std::unique_ptr<GraphNode>(const std::string& node_name, const json& config, const NodeContext& context)>;

// What a node type declares about itself; both members are JSON Schema-ish
// documents that tooling reads (null when undeclared).
struct NodeTypeInfo {
    json config_schema;
    json effects;
};

// `schema` widened to admit null as well, for a member whose null value its
// reader takes as absent (a JSON Schema document of its own, not a reference).
json or_null(json schema);

class NodeFactory {
public:
    static NodeFactory& instance();

    // Registering a name again replaces the earlier factory for later compiles.
    void register_type(std::string type, NodeFactoryFn factory, NodeTypeInfo info = {});

    bool has_type(std::string_view type) const;
    std::vector<std::string> type_names() const;

    // Builds a node with the factory registered under `type` now; the factory
    // runs without any registry lock held. std::runtime_error for an unknown type.
    std::unique_ptr<GraphNode> create(const std::string& type, const std::string& node_name, const json& config,
                                      const NodeContext& context) const;
    json config_schema(std::string_view type) const;
    json node_effects(std::string_view type) const;

    // JSON Schema (Draft 2020-12) of the graph definition language, naming the
    // node types, reducers and conditions registered at this moment.
    json export_schema() const;

private:
    NodeFactory();
    struct Entry {
        NodeFactoryFn factory;
        NodeTypeInfo info;
    };
    std::shared_ptr<const Entry> find(std::string_view type) const;

    NamedEntries<Entry> entries_;
};

}  // namespace tovaline::graph
