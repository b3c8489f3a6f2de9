// The node-type registry.
#include "tovaline/graph/node_factory.hpp"

#include <stdexcept>

#include "tovaline/core/message_text.hpp"

namespace tovaline::graph {

void register_builtin_node_types(NodeFactory& factory);  // builtin_nodes.cpp

// Built-in types are registered while the factory is constructed, so they exist before any caller
// can look up or register a type.
NodeFactory::NodeFactory() { register_builtin_node_types(*this); }

NodeFactory& NodeFactory::instance() {
    // A function-local static is constructed once, on the first call, and C++ makes that
    // construction thread-safe.
    static NodeFactory factory;
    return factory;
}

void NodeFactory::register_type(std::string type, NodeFactoryFn factory, NodeTypeInfo info) {
    // Each entry pairs the factory with its type info and is stored immutable behind a shared
    // pointer.
    entries_.put(std::move(type), std::make_shared<const Entry>(Entry{std::move(factory), std::move(info)}));
}

std::shared_ptr<const NodeFactory::Entry> NodeFactory::find(std::string_view type) const {
    return entries_.find(type);
}

bool NodeFactory::has_type(std::string_view type) const { return find(type) != nullptr; }

std::vector<std::string> NodeFactory::type_names() const { return entries_.sorted_names(); }

// An unknown type throws runtime_error naming the quoted type; otherwise the registered factory
// builds the node from its name, config and context.
std::unique_ptr<GraphNode> NodeFactory::create(const std::string& type, const std::string& node_name,
                                               const json& config, const NodeContext& context) const {
    auto entry = find(type);
    if (!entry) throw std::runtime_error("unknown node type " + core::quote(type));
    return entry->factory(node_name, config, context);
}

// Returns a copy of the registered schema; an unknown type throws the same error as create().
json NodeFactory::config_schema(std::string_view type) const {
    auto entry = find(type);
    if (!entry) throw std::runtime_error("unknown node type " + core::quote(type));
    return entry->info.config_schema;
}

json NodeFactory::node_effects(std::string_view type) const {
    auto entry = find(type);
    if (!entry) throw std::runtime_error("unknown node type " + core::quote(type));
    return entry->info.effects;
}

}  // namespace tovaline::graph
