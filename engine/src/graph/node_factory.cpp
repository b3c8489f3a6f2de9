// The node-type registry.
#include "tovaline/graph/node_factory.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace tovaline::graph {

void register_builtin_node_types(NodeFactory& factory);  // builtin_nodes.cpp
void register_agent_node_types(NodeFactory& factory);    // nodes/agent_nodes.cpp

NodeFactory::NodeFactory() {
    register_builtin_node_types(*this);
    register_agent_node_types(*this);
}

NodeFactory& NodeFactory::instance() {
    static NodeFactory factory;
    return factory;
}

void NodeFactory::register_type(std::string type, NodeFactoryFn factory, NodeTypeInfo info) {
    auto entry = std::make_shared<const Entry>(Entry{std::move(factory), std::move(info)});
    std::unique_lock lock(mutex_);
    entries_.insert_or_assign(std::move(type), std::move(entry));
}

std::shared_ptr<const NodeFactory::Entry> NodeFactory::find(std::string_view type) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(type);
    return it == entries_.end() ? nullptr : it->second;
}

bool NodeFactory::has_type(std::string_view type) const { return find(type) != nullptr; }

std::vector<std::string> NodeFactory::type_names() const {
    std::vector<std::string> names;
    {
        std::shared_lock lock(mutex_);
        for (const auto& [name, entry] : entries_) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::unique_ptr<GraphNode> NodeFactory::create(const std::string& type, const std::string& node_name,
                                               const json& config, const NodeContext& context) const {
    auto entry = find(type);
    if (!entry) throw std::runtime_error("unknown node type '" + type + "'");
    return entry->factory(node_name, config, context);
}

json NodeFactory::config_schema(std::string_view type) const {
    auto entry = find(type);
    if (!entry) throw std::runtime_error("unknown node type '" + std::string(type) + "'");
    return entry->info.config_schema;
}

json NodeFactory::node_effects(std::string_view type) const {
    auto entry = find(type);
    if (!entry) throw std::runtime_error("unknown node type '" + std::string(type) + "'");
    return entry->info.effects;
}

}  // namespace tovaline::graph
