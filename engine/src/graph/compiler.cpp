// Reads a graph definition into a CompiledGraph (see docs/dsl.md).
#include "tovaline/graph/compiler.hpp"

#include <algorithm>
#include <initializer_list>
#include <set>
#include <stdexcept>

#include "tovaline/core/message_text.hpp"
#include "tovaline/graph/graph_event.hpp"
#include "tovaline/graph/registries.hpp"

namespace tovaline::graph {

namespace {

[[noreturn]] void refuse(const std::string& path, const std::string& what) {
    throw std::runtime_error("graph definition: " + path + ": " + what);
}

void expect_members(const json& object, const std::string& path, std::initializer_list<std::string_view> allowed) {
    for (const auto& [key, value] : object.items()) {
        if (key.rfind("x-upgraded-", 0) == 0) continue;  // kept by upgrade_to_latest; not read
        bool known = false;
        for (auto name : allowed) known = known || key == name;
        if (!known) refuse(path, "unknown member " + core::quote(key));
    }
}

const json& object_at(const json& value, const std::string& path) {
    if (!value.is_object()) refuse(path, std::string("must be an object, not ") + value.type_name());
    return value;
}

std::string string_at(const json& value, const std::string& path) {
    if (!value.is_string()) refuse(path, std::string("must be a string, not ") + value.type_name());
    return value.get<std::string>();
}

std::vector<std::string> names_at(const json& value, const std::string& path) {
    if (value.is_null()) return {};
    if (!value.is_array()) refuse(path, std::string("must be a list of names, not ") + value.type_name());
    std::vector<std::string> names;
    for (std::size_t i = 0; i < value.size(); ++i) names.push_back(string_at(value[i], path + "[" + std::to_string(i) + "]"));
    return names;
}

bool reserved_channel(const std::string& name) { return name.rfind("__", 0) == 0 || name == "_tovaline"; }

std::vector<ChannelDeclaration> read_channels(const json& definition) {
    std::vector<ChannelDeclaration> channels;
    const json& declared = member(definition, "channels");
    if (declared.is_null()) return channels;
    object_at(declared, "$.channels");
    for (const auto& [name, declaration] : declared.items()) {
        std::string path = "$.channels." + core::printable(name);
        if (name.empty()) refuse("$.channels", "a channel name is empty");
        if (reserved_channel(name)) refuse(path, core::quote(name) + " is a reserved channel name");
        ChannelDeclaration channel{name, "overwrite", json()};
        if (!declaration.is_null()) {
            object_at(declaration, path);
            expect_members(declaration, path, {"reducer", "default"});
            if (declaration.contains("reducer")) channel.reducer = string_at(declaration["reducer"], path + ".reducer");
            channel.default_value = member(declaration, "default");
        }
        if (!ReducerRegistry::instance().contains(channel.reducer)) {
            refuse(path + ".reducer", "unknown reducer " + core::quote(channel.reducer));
        }
        channels.push_back(std::move(channel));
    }
    return channels;
}

CompiledEdge read_edge(const json& edge, const std::string& path) {
    object_at(edge, path);
    CompiledEdge out;
    out.path = path;
    out.definition = edge;
    const json& from = member(edge, "from");
    if (edge.contains("condition")) {
        expect_members(edge, path, {"from", "condition", "routes"});
        out.kind = CompiledEdge::Kind::Conditional;
        out.sources.push_back(string_at(from, path + ".from"));
        out.condition = string_at(edge["condition"], path + ".condition");
        if (!ConditionRegistry::instance().contains(out.condition)) {
            refuse(path + ".condition", "unknown condition " + core::quote(out.condition));
        }
        const json& routes = object_at(member(edge, "routes"), path + ".routes");
        for (const auto& [key, target] : routes.items()) {
            out.routes.emplace_back(key, string_at(target, path + ".routes." + core::printable(key)));
        }
        return out;
    }
    expect_members(edge, path, {"from", "to"});
    out.target = string_at(member(edge, "to"), path + ".to");
    if (from.is_array()) {
        out.kind = CompiledEdge::Kind::Barrier;
        out.sources = names_at(from, path + ".from");
    } else {
        out.sources.push_back(string_at(from, path + ".from"));
    }
    return out;
}

}  // namespace

int CompiledGraph::node_index(std::string_view node_name) const noexcept {
    auto it = node_index_.find(node_name);
    return it == node_index_.end() ? -1 : it->second;
}

void CompiledGraph::index_nodes() {
    node_index_.clear();
    for (std::size_t i = 0; i < nodes.size(); ++i) node_index_.emplace(nodes[i].name, static_cast<int>(i));
    edges_from_node.assign(nodes.size(), {});
    edges_from_start.clear();
    for (std::size_t e = 0; e < edges.size(); ++e) {
        std::vector<std::string> seen;
        for (const auto& source : edges[e].sources) {
            if (std::find(seen.begin(), seen.end(), source) != seen.end()) continue;
            seen.push_back(source);
            if (source == START_NODE) edges_from_start.push_back(e);
            int index = node_index(source);
            if (index >= 0) edges_from_node[static_cast<std::size_t>(index)].push_back(e);
        }
    }
    auto mask = [&](const std::vector<std::string>& names) {
        std::vector<bool> out(nodes.size(), false);
        for (const auto& name : names) {
            int index = node_index(name);
            if (index >= 0) out[static_cast<std::size_t>(index)] = true;
        }
        return out;
    };
    interrupt_before_mask = mask(interrupt_before);
    interrupt_after_mask = mask(interrupt_after);
}

RetryPolicy parse_retry_policy(const json& value, const std::string& path) {
    object_at(value, path);
    expect_members(value, path, {"max_retries", "initial_delay_ms", "backoff_multiplier", "max_delay_ms", "jitter_pct"});
    RetryPolicy policy;
    auto integer = [&](const char* name, std::int32_t& field) {
        const json& v = member(value, name);
        if (v.is_null()) return;
        if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > INT32_MAX) {
            refuse(path + "." + name, "must be a non-negative integer");
        }
        field = v.get<std::int32_t>();
    };
    auto number = [&](const char* name, float& field) {
        const json& v = member(value, name);
        if (v.is_null()) return;
        if (!v.is_number() || v.get<double>() < 0) refuse(path + "." + name, "must be a non-negative number");
        field = v.get<float>();
    };
    integer("max_retries", policy.max_retries);
    integer("initial_delay_ms", policy.initial_delay_ms);
    number("backoff_multiplier", policy.backoff_multiplier);
    integer("max_delay_ms", policy.max_delay_ms);
    number("jitter_pct", policy.jitter_pct);
    if (const RetryPolicyFault fault = find_retry_policy_fault(policy); fault.member != nullptr)
        refuse(path + "." + fault.member, fault.rule);
    return policy;
}

CompiledGraph GraphCompiler::compile(const json& definition, const NodeContext& context) {
    object_at(definition, "$");
    expect_members(definition, "$",
                   {"schema_version", "name", "channels", "nodes", "edges", "interrupt_before", "interrupt_after",
                    "retry_policy"});
    const json& version = member(definition, "schema_version");
    if (!version.is_null() && !(version.is_number_integer() && version.get<std::int64_t>() == GRAPH_SCHEMA_VERSION)) {
        refuse("$.schema_version", "unsupported schema version " + version.dump() + " (this engine reads version " +
                                       std::to_string(GRAPH_SCHEMA_VERSION) + ")");
    }

    CompiledGraph graph;
    graph.definition = definition;
    if (definition.contains("name")) graph.name = string_at(definition["name"], "$.name");
    graph.channels = std::make_shared<const ChannelLayout>(read_channels(definition));
    if (definition.contains("retry_policy")) graph.retry_policy = parse_retry_policy(definition["retry_policy"], "$.retry_policy");

    // Read every node declaration before building any node, so a malformed definition
    // never runs a (possibly Python) factory.
    const json& nodes = member(definition, "nodes");
    if (nodes.is_null()) refuse("$", "missing member 'nodes'");
    object_at(nodes, "$.nodes");
    struct PendingNode {
        CompiledNode compiled;
        const json* config;
    };
    std::vector<PendingNode> pending;
    static const json empty_config = json::object();
    for (const auto& [name, declaration] : nodes.items()) {
        std::string path = "$.nodes." + core::printable(name);
        if (name.empty()) refuse("$.nodes", "a node name is empty");
        if (name == START_NODE || name == END_NODE) refuse(path, core::quote(name) +
                                                           " is reserved for the graph's start and end");
        object_at(declaration, path);
        expect_members(declaration, path, {"type", "config", "retry_policy"});
        CompiledNode node;
        node.name = name;
        node.path = path;
        node.type = string_at(member(declaration, "type"), path + ".type");
        if (!NodeFactory::instance().has_type(node.type)) refuse(path + ".type", "unknown node type " +
                                                                 core::quote(node.type));
        if (declaration.contains("retry_policy")) node.retry_policy = parse_retry_policy(declaration["retry_policy"], path + ".retry_policy");
        pending.push_back({std::move(node), declaration.contains("config") ? &declaration["config"] : &empty_config});
    }

    const json& edges = member(definition, "edges");
    if (!edges.is_null()) {
        if (!edges.is_array()) refuse("$.edges", std::string("must be a list, not ") + edges.type_name());
        for (std::size_t i = 0; i < edges.size(); ++i) graph.edges.push_back(read_edge(edges[i], "$.edges[" + std::to_string(i) + "]"));
    }
    graph.interrupt_before = names_at(member(definition, "interrupt_before"), "$.interrupt_before");
    graph.interrupt_after = names_at(member(definition, "interrupt_after"), "$.interrupt_after");

    for (auto& [node, config] : pending) {
        node.node = NodeFactory::instance().create(node.type, node.name, *config, context);
        if (!node.node) refuse(node.path, "the factory of node type " + core::quote(node.type) + " made no node");
        graph.nodes.push_back(std::move(node));
    }
    graph.index_nodes();
    return graph;
}

}  // namespace tovaline::graph
