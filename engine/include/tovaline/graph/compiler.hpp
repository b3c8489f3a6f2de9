#pragma once
// Graph definition -> compiled graph. The compiler refuses only what it cannot
// read at all (wrong JSON shapes, unknown members, unknown node types, reducers
// or conditions, empty or reserved names); semantic defects such as dangling
// edges or unreachable nodes are left for GraphValidator to report.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tovaline/graph/name_index.hpp"
#include "tovaline/graph/node_context.hpp"
#include "tovaline/graph/node_factory.hpp"
#include "tovaline/graph/run_context.hpp"
#include "tovaline/graph/retry_policy.hpp"
#include "tovaline/core/json.hpp"

namespace tovaline::graph {

inline constexpr int GRAPH_SCHEMA_VERSION = 1;

struct CompiledNode {
    std::string name;
    std::string type;
    std::string path;  // "$.nodes.<name>"
    std::optional<RetryPolicy> retry_policy;
    std::unique_ptr<GraphNode> node;
    InPlaceNode* in_place = nullptr;  // the node, when every call of it ends without waiting
};

struct CompiledEdge {
    enum class Kind { Plain, Conditional, Barrier };
    Kind kind = Kind::Plain;
    std::vector<std::string> sources;  // one for plain and conditional edges
    std::string target;                // plain and barrier edges
    std::string condition;             // conditional edges
    std::vector<std::pair<std::string, std::string>> routes;  // key -> target, in definition order
    std::string path;                  // "$.edges[i]"
    json definition;                   // the edge as written
    // The node indices of `target` and of each route's target, found once by
    // CompiledGraph::index_nodes so that routing a step looks up no name:
    // kEndNode for __end__, kNoNode for a name that is not a node.
    static constexpr int kEndNode = -2;
    static constexpr int kNoNode = -1;
    int target_node = kNoNode;
    std::vector<int> route_nodes;
};

class CompiledGraph {
public:
    std::string name;
    json definition;
    std::shared_ptr<const ChannelLayout> channels;
    std::vector<CompiledNode> nodes;  // definition order
    std::vector<CompiledEdge> edges;  // definition order
    std::vector<std::string> interrupt_before;
    std::vector<std::string> interrupt_after;
    RetryPolicy retry_policy;

    // Index of a node, or -1 for a name that is not a node.
    int node_index(std::string_view node_name) const noexcept;
    // Where a route to `target` leads: a node's index, CompiledEdge::kEndNode
    // for __end__, CompiledEdge::kNoNode for a name that is neither.
    int target_index(std::string_view target) const noexcept;
    // Edges leaving each node (indexed like `nodes`) and leaving __start__, in
    // definition order; a barrier is listed under each of its sources.
    std::vector<std::vector<std::size_t>> edges_from_node;
    std::vector<std::size_t> edges_from_start;
    // "node 'name'" by node: who a node's writes come from, in error texts.
    std::vector<std::string> node_labels;
    bool interrupts_before(int node) const noexcept { return interrupt_before_mask[static_cast<std::size_t>(node)]; }
    bool interrupts_after(int node) const noexcept { return interrupt_after_mask[static_cast<std::size_t>(node)]; }
    // Builds the indexes above; called once the members are filled.
    void index_nodes();

private:
    std::vector<bool> interrupt_before_mask;
    std::vector<bool> interrupt_after_mask;
    NameIndex node_index_;
};

class GraphCompiler {
public:
    // std::runtime_error naming the offending part for a definition it cannot read.
    static CompiledGraph compile(const json& definition, const NodeContext& context);
    // The current-schema form of a legacy definition (docs/dsl.md, "Legacy
    // definitions"); a current definition comes back unchanged. Never changes its argument.
    static json upgrade_to_latest(const json& definition);
};

// Reads a declarative retry policy ({"max_retries": ..., ...}); `path` names it in errors.
RetryPolicy parse_retry_policy(const json& value, const std::string& path);

}  // namespace tovaline::graph
