// Reads a graph definition into a CompiledGraph (see docs/dsl.md).
#include "tovaline/graph/compiler.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>

#include "tovaline/core/message_text.hpp"
#include "tovaline/core/record_reader.hpp"
#include "tovaline/core/stack_room.hpp"
#include "tovaline/graph/graph_event.hpp"
#include "tovaline/graph/registries.hpp"

namespace tovaline::graph {

namespace {

// Every compile error goes through here as a runtime_error prefixed with "graph definition:" and
// the path of the part.
[[noreturn]] void refuse(const std::string& path, const std::string& what) {
    throw std::runtime_error("graph definition: " + path + ": " + what);
}

// Any shape not listed, plain strings included, reads as "a string".
std::string_view listed_as(core::JSONShape shape) {
    switch (shape) {
        case core::JSONShape::object: return "an object";
        case core::JSONShape::array: return "a list";
        case core::JSONShape::strings: return "a list of names";
        default: return "a string";
    }
}

// Definitions are written by hand: a fault names the path of the part ("$.edges[0].to")
// and the JSON type found there, null for a part left out.
[[noreturn]] void refuse_part(const core::ReadFault& fault) {
    using Kind = core::ReadFault::Kind;
    // Example: a fault of another kind at where "$" naming "nodes", expecting an object and
    // finding an array, gives "graph definition: $.nodes: must be an object, not array". An
    // unknown member is reported at the bare where, and a not_an_object fault gets no name
    // appended.
    std::string path(fault.where);
    if (fault.kind == Kind::unknown_member) refuse(path, "unknown member " + core::quote(fault.name));
    if (fault.kind != Kind::not_an_object) path += "." + core::printable(fault.name);
    if (fault.index) path += "[" + std::to_string(*fault.index) + "]";
    if (fault.kind == Kind::refused) refuse(path, std::string(fault.problem));
    // An indexed fault is an element of a list of names, so a string is what was expected there.
    const std::string_view shape = fault.index ? "a string" : listed_as(fault.expected);
    refuse(path, "must be " + std::string(shape) + ", not " + (fault.found ? fault.found->type_name() : "null"));
}

// Members kept by upgrade_to_latest under this prefix: nobody reads them, nobody refuses them.
constexpr std::string_view kKeptPrefix = "x-upgraded-";

// A null member reads as a left-out one; every part lists the members it knows (only()).
core::RecordReader reader_of(const json& value, std::string path) {
    return core::RecordReader(value, std::move(path), {.null_is_absent = true, .fail = refuse_part});
}

// Names starting with two underscores, or exactly _tovaline, are refused as channel names.
bool reserved_channel(const std::string& name) { return name.rfind("__", 0) == 0 || name == "_tovaline"; }

// With no channels member there are no channels; a null declaration keeps the overwrite reducer
// and a null default.
std::vector<ChannelDeclaration> read_channels(const core::RecordReader& definition, const json* declared) {
    std::vector<ChannelDeclaration> channels;
    if (declared == nullptr) return channels;
    for (const auto& [name, declaration] : declared->items()) {
        std::string path = "$.channels." + core::printable(name);
        if (name.empty()) refuse("$.channels", "a channel name is empty");
        if (reserved_channel(name)) refuse(path, core::quote(name) + " is a reserved channel name");
        ChannelDeclaration channel{name, "overwrite", json()};
        if (!declaration.is_null()) {
            core::RecordReader reader = definition.nested(declaration, path);
            reader.only({"reducer", "default"}, kKeptPrefix);
            if (reader.has("reducer")) channel.reducer = reader.string("reducer");
            channel.default_value = reader.optional_value("default").value_or(json());
        }
        // Checked after reading, so the default overwrite reducer is checked too.
        if (!ReducerRegistry::instance().contains(channel.reducer)) {
            refuse(path + ".reducer", "unknown reducer " + core::quote(channel.reducer));
        }
        channels.push_back(std::move(channel));
    }
    return channels;
}

CompiledEdge read_edge(const json& edge, const std::string& path) {
    core::RecordReader reader = reader_of(edge, path);
    CompiledEdge out;
    out.path = path;
    out.definition = edge;
    // A condition member makes the edge conditional, with its targets taken from routes, so "to"
    // is refused there. Otherwise "from" and "to" make a plain edge.
    if (reader.has("condition")) {
        reader.only({"from", "condition", "routes"}, kKeptPrefix);
        out.kind = CompiledEdge::Kind::Conditional;
        out.sources.push_back(reader.string("from"));
        out.condition = reader.string("condition");
        if (!ConditionRegistry::instance().contains(out.condition)) {
            refuse(path + ".condition", "unknown condition " + core::quote(out.condition));
        }
        const json& routes = reader.object("routes");
        core::RecordReader targets = reader.nested(routes, path + ".routes");
        // Each route key maps to a target name. targets is a reader nested at the routes path, so
        // a non-string target is reported at that path.
        for (const auto& [key, target] : routes.items()) out.routes.emplace_back(key, targets.string(key));
        return out;
    }
    reader.only({"from", "to"}, kKeptPrefix);
    out.target = reader.string("to");
    // A list in "from" makes a barrier edge with several sources; a single name keeps the default
    // kind.
    if (member(edge, "from").is_array()) {
        out.kind = CompiledEdge::Kind::Barrier;
        out.sources = reader.strings("from");
    } else {
        out.sources.push_back(reader.string("from"));
    }
    return out;
}

}  // namespace

int CompiledGraph::node_index(std::string_view node_name) const noexcept { return node_index_.find(node_name); }

// END_NODE resolves to the edge sentinel, and any other name goes through the node index, giving a
// negative value when unknown.
int CompiledGraph::target_index(std::string_view target) const noexcept {
    return target == END_NODE ? CompiledEdge::kEndNode : node_index(target);
}

// Rebuilds every lookup derived from nodes and edges: names, labels, resolved edge targets, the
// edges leaving each source and the interrupt masks. compile calls it last. After nodes or edges
// change it has to run again, or the derived tables go stale.
void CompiledGraph::index_nodes() {
    std::vector<std::string> names;
    node_labels.clear();
    for (const CompiledNode& node : nodes) {
        names.push_back(node.name);
        node_labels.push_back("node " + core::quote(node.name));
    }
    node_index_ = NameIndex(std::move(names));
    for (CompiledEdge& edge : edges) {
        edge.target_node = target_index(edge.target);
        edge.route_nodes.clear();
        for (const auto& [key, target] : edge.routes) edge.route_nodes.push_back(target_index(target));
    }
    edges_from_node.assign(nodes.size(), {});
    edges_from_start.clear();
    for (std::size_t e = 0; e < edges.size(); ++e) {
        // A source listed twice in one edge still adds that edge only once to its list.
        std::vector<std::string> seen;
        for (const auto& source : edges[e].sources) {
            if (std::find(seen.begin(), seen.end(), source) != seen.end()) continue;
            seen.push_back(source);
            // START_NODE is not a node, so its edges go in a list of their own; source names
            // matching no node are skipped.
            if (source == START_NODE) edges_from_start.push_back(e);
            int index = node_index(source);
            if (index >= 0) edges_from_node[static_cast<std::size_t>(index)].push_back(e);
        }
    }
    // One flag per node; names matching no node are ignored.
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

// Members left out keep RetryPolicy's defaults. Integers must lie in 0..INT32_MAX, so 3.5, -1 and
// 2^31 are refused, and numbers must not be negative. find_retry_policy_fault then checks the
// policy as a whole.
RetryPolicy parse_retry_policy(const json& value, const std::string& path) {
    core::RecordReader reader = reader_of(value, path);
    reader.only({"max_retries", "initial_delay_ms", "backoff_multiplier", "max_delay_ms", "jitter_pct"}, kKeptPrefix);
    RetryPolicy policy;
    auto integer = [&](const char* name, std::int32_t& field) {
        const std::optional<json> v = reader.optional_value(name);
        if (!v) return;
        if (!v->is_number_integer() || v->get<std::int64_t>() < 0 || v->get<std::int64_t>() > INT32_MAX) {
            reader.refuse(name, "must be a non-negative integer");
        }
        field = v->get<std::int32_t>();
    };
    auto number = [&](const char* name, float& field) {
        const std::optional<json> v = reader.optional_value(name);
        if (!v) return;
        if (!v->is_number() || v->get<double>() < 0) reader.refuse(name, "must be a non-negative number");
        // The double is narrowed to float here.
        field = v->get<float>();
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

// The result owns the definition, the channel layout, the nodes the factories built and the
// indexes over them.
CompiledGraph GraphCompiler::compile(const json& definition, const NodeContext& context) {
    // A node whose factory compiles a nested definition (a subgraph, a Python
    // factory compiling a graph) recurses here on the caller's stack, a few KiB
    // a level plus a copy of the nested definition: a deep nesting within the
    // value bound overflows a small thread unless the room is checked.
    if (core::stack_room() < core::kStackForNestedRun) {
        // Thrown as NestedTooDeep rather than a plain runtime_error, so a subgraph factory's catch
        // can keep its kind.
        throw core::NestedTooDeep("graph definition: subgraphs nested too deep to compile with the stack left (less than " +
                                  std::to_string(core::kStackForNestedRun / 1024) + " KiB left)");
    }
    core::RecordReader reader = reader_of(definition, "$");
    reader.only({"schema_version", "name", "channels", "nodes", "edges", "interrupt_before", "interrupt_after",
                 "retry_policy"},
                kKeptPrefix);
    const std::optional<json> version = reader.optional_value("schema_version");
    // schema_version may be left out. If present, it must be an integer equal to
    // GRAPH_SCHEMA_VERSION, so a float or string spelling of the same number is refused.
    if (version && !(version->is_number_integer() && version->get<std::int64_t>() == GRAPH_SCHEMA_VERSION)) {
        refuse("$.schema_version", "unsupported schema version " + version->dump() + " (this engine reads version " +
                                       std::to_string(GRAPH_SCHEMA_VERSION) + ")");
    }

    CompiledGraph graph;
    graph.definition = definition;
    if (reader.has("name")) graph.name = reader.string("name");
    // Channels are read first, and their reducers are checked against the registry right away.
    graph.channels = std::make_shared<const ChannelLayout>(read_channels(reader, reader.optional_object("channels")));
    if (reader.has("retry_policy")) graph.retry_policy = parse_retry_policy(reader.object("retry_policy"), "$.retry_policy");

    // Read every node declaration before building any node, so a malformed definition
    // never runs a (possibly Python) factory.
    const json* nodes = reader.optional_object("nodes");
    if (nodes == nullptr) refuse("$", "missing member 'nodes'");
    struct PendingNode {
        CompiledNode compiled;
        const json* config;
    };
    std::vector<PendingNode> pending;
    // Static, so the pointer stored for a node without config stays valid; the other pointers
    // point into definition, which the caller holds for the whole call.
    static const json empty_config = json::object();
    for (const auto& [name, declaration] : nodes->items()) {
        std::string path = "$.nodes." + core::printable(name);
        if (name.empty()) refuse("$.nodes", "a node name is empty");
        // START_NODE and END_NODE are edge endpoints, so no node may take those names.
        if (name == START_NODE || name == END_NODE) refuse(path, core::quote(name) +
                                                           " is reserved for the graph's start and end");
        core::RecordReader node_reader = reader.nested(declaration, path);
        node_reader.only({"type", "config", "retry_policy"}, kKeptPrefix);
        CompiledNode node;
        node.name = name;
        node.path = path;
        node.type = node_reader.string("type");
        if (!NodeFactory::instance().has_type(node.type)) refuse(path + ".type", "unknown node type " +
                                                                 core::quote(node.type));
        if (node_reader.has("retry_policy"))
            node.retry_policy = parse_retry_policy(node_reader.object("retry_policy"), path + ".retry_policy");
        pending.push_back({std::move(node), declaration.contains("config") ? &declaration["config"] : &empty_config});
    }

    // Edges and interrupt lists are read before any factory runs, so their faults are also
    // reported without building a node. Edge targets are not resolved yet; index_nodes does that.
    if (const json* edges = reader.optional_array("edges")) {
        for (std::size_t i = 0; i < edges->size(); ++i) graph.edges.push_back(read_edge((*edges)[i], "$.edges[" + std::to_string(i) + "]"));
    }
    graph.interrupt_before = reader.optional_strings("interrupt_before").value_or(std::vector<std::string>{});
    graph.interrupt_after = reader.optional_strings("interrupt_after").value_or(std::vector<std::string>{});

    for (auto& [node, config] : pending) {
        // Factories run only here, after the whole definition has been read; a null result is
        // refused.
        node.node = NodeFactory::instance().create(node.type, node.name, *config, context);
        if (!node.node) refuse(node.path, "the factory of node type " + core::quote(node.type) + " made no node");
        // Null unless the node also implements InPlaceNode.
        node.in_place = dynamic_cast<InPlaceNode*>(node.node.get());
        graph.nodes.push_back(std::move(node));
    }
    // Indexing needs the finished node list, so it comes last.
    graph.index_nodes();
    return graph;
}

}  // namespace tovaline::graph
