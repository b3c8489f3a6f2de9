/*
 * Tests GraphCompiler::upgrade_to_latest, which rewrites older graph-definition shapes into the
 * current one. A parameterised suite gives each case a legacy text and the exact text expected
 * back. It compares dumped strings, and it upgrades the result a second time to check that nothing
 * changes. A second test feeds definitions the upgrade must refuse and checks that each
 * std::runtime_error message begins with the expected text, which names the JSON path of the
 * fault.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tovaline/graph/compiler.hpp"

using tovaline::json;
using tovaline::graph::GraphCompiler;

namespace {

// Lets every table row stay a raw string literal while the test works on parsed json.
json parse(const char* text) { return json::parse(text); }

// The name becomes the generated test's suffix through the lambda given to
// INSTANTIATE_TEST_SUITE_P, so each name must be a valid gtest identifier.
struct UpgradeCase {
    const char* name;
    const char* legacy;
    const char* upgraded;
};

class TopologyUpgrade : public ::testing::TestWithParam<UpgradeCase> {};

}  // namespace

// The second upgrade must return the same text, so anything the first one adds must not be added
// again. For example, a stamped schema_version of 1 must be accepted as current and left alone.
TEST_P(TopologyUpgrade, RewritesLegacyShapesAndIsIdempotent) {
    const UpgradeCase& c = GetParam();
    const json once = GraphCompiler::upgrade_to_latest(parse(c.legacy));
    EXPECT_EQ(once.dump(), parse(c.upgraded).dump());  // member order matters too
    EXPECT_EQ(GraphCompiler::upgrade_to_latest(once).dump(), once.dump());
}

// In these rows, any rewrite places "schema_version": 1 as the first member. A definition that
// already has the current shape and no version comes back without one. Unknown members keep their
// position but gain the "x-upgraded-" prefix. "source"/"target" become "from"/"to" only when
// "from" is absent. "path_map" becomes "routes" only next to a "condition". An entry_point adds a
// leading edge from __start__. Each distinct finish_point adds a trailing edge to __end__ unless
// that edge already exists, so ["b", "b", "c"] yields only b to __end__. Shapes the upgrade cannot
// read pass through untouched and unstamped.
INSTANTIATE_TEST_SUITE_P(
    Cases, TopologyUpgrade,
    ::testing::Values(
        UpgradeCase{"current_without_version_is_unchanged",
                    R"({"nodes": {"a": {"type": "t"}}, "edges": [{"from": "__start__", "to": "a"}]})",
                    R"({"nodes": {"a": {"type": "t"}}, "edges": [{"from": "__start__", "to": "a"}]})"},
        UpgradeCase{"current_with_annotations_is_unchanged",
                    R"({"schema_version": 1, "x-upgraded-note": 1, "nodes": {"a": {"type": "t", "x-upgraded-d": 2}}})",
                    R"({"schema_version": 1, "x-upgraded-note": 1, "nodes": {"a": {"type": "t", "x-upgraded-d": 2}}})"},
        UpgradeCase{"version_zero_is_stamped", R"({"nodes": {}, "schema_version": 0})",
                    R"({"schema_version": 1, "nodes": {}})"},
        UpgradeCase{"node_list_becomes_map_in_order",
                    R"({"nodes": [{"name": "b", "type": "t", "config": {"k": 1}}, {"name": "a", "type": "u"}]})",
                    R"({"schema_version": 1, "nodes": {"b": {"type": "t", "config": {"k": 1}}, "a": {"type": "u"}}})"},
        UpgradeCase{"channel_lists_become_maps",
                    R"({"channels": ["x", {"name": "y", "reducer": "append", "type": "list"}], "nodes": {}})",
                    R"({"schema_version": 1, "channels": {"x": {}, "y": {"reducer": "append", "x-upgraded-type": "list"}},
                        "nodes": {}})"},
        UpgradeCase{"unknown_members_become_annotations_in_place",
                    R"({"description": "d", "nodes": {"a": {"type": "t", "label": "A",
                        "retry_policy": {"max_retries": 1, "retry_on": ["E"]}}},
                        "edges": [{"from": "__start__", "to": "a", "weight": 2}], "retry_policy": {"timeout": 5}})",
                    R"({"schema_version": 1, "x-upgraded-description": "d", "nodes": {"a": {"type": "t",
                        "x-upgraded-label": "A", "retry_policy": {"max_retries": 1, "x-upgraded-retry_on": ["E"]}}},
                        "edges": [{"from": "__start__", "to": "a", "x-upgraded-weight": 2}],
                        "retry_policy": {"x-upgraded-timeout": 5}})"},
        UpgradeCase{"legacy_edge_spellings",
                    R"({"nodes": {}, "edges": [{"source": "a", "target": "b"},
                        {"source": "b", "condition": "c", "path_map": {"k": "a"}},
                        {"from": "a", "source": "z", "to": "b"}, {"from": "a", "to": "b", "path_map": {"k": "a"}}]})",
                    R"({"schema_version": 1, "nodes": {}, "edges": [{"from": "a", "to": "b"},
                        {"from": "b", "condition": "c", "routes": {"k": "a"}},
                        {"from": "a", "x-upgraded-source": "z", "to": "b"},
                        {"from": "a", "to": "b", "x-upgraded-path_map": {"k": "a"}}]})"},
        UpgradeCase{"route_list_keys_each_target_by_itself",
                    R"({"nodes": {}, "edges": [{"from": "a", "condition": "c", "routes": ["b", "__end__"]}]})",
                    R"({"schema_version": 1, "nodes": {}, "edges": [{"from": "a", "condition": "c",
                        "routes": {"b": "b", "__end__": "__end__"}}]})"},
        UpgradeCase{"entry_and_finish_points_become_edges_and_are_kept",
                    R"({"entry_point": "a", "nodes": {}, "finish_point": ["b", "b", "c"],
                        "edges": [{"from": "a", "to": "b"}, {"from": "c", "to": "__end__"}]})",
                    R"({"schema_version": 1, "x-upgraded-entry_point": "a", "nodes": {}, "x-upgraded-finish_point": ["b", "b", "c"],
                        "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"}, {"from": "c", "to": "__end__"},
                                  {"from": "b", "to": "__end__"}]})"},
        UpgradeCase{"entry_point_without_edges_adds_them_last", R"({"nodes": {}, "entry_point": "a"})",
                    R"({"schema_version": 1, "nodes": {}, "x-upgraded-entry_point": "a",
                        "edges": [{"from": "__start__", "to": "a"}]})"},
        UpgradeCase{"shapes_it_cannot_read_are_left_for_the_compiler",
                    R"({"nodes": 3, "channels": "x", "edges": [1], "retry_policy": []})",
                    R"({"nodes": 3, "channels": "x", "edges": [1], "retry_policy": []})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each message is a prefix that what() must start with. The path begins at $ and adds ".member" or
// "[index]". A bad schema_version is quoted as JSON, so the string "1" shows with its quotes.
TEST(TopologyUpgradeRefusals, SaysWhatAndWhere) {
    const struct {
        const char* definition;
        const char* message;
    } cases[] = {
        {R"([])", "graph definition: $: must be an object, not array"},
        {R"({"schema_version": 2, "nodes": {}})", "graph definition: $.schema_version: unsupported schema version 2"},
        {R"({"schema_version": "1", "nodes": {}})", "graph definition: $.schema_version: unsupported schema version \"1\""},
        {R"({"schema_version": -1, "nodes": {}})", "graph definition: $.schema_version: unsupported schema version -1"},
        {R"({"nodes": [{"type": "t"}]})", "graph definition: $.nodes[0]: a listed node needs a string \"name\""},
        {R"({"nodes": ["a"]})", "graph definition: $.nodes[0]: a listed node needs a string \"name\""},
        {R"({"nodes": [{"name": "a"}, {"name": "a"}]})", "graph definition: $.nodes[1]: node 'a' is listed twice"},
        {R"({"channels": ["x", {"name": "x"}], "nodes": {}})", "graph definition: $.channels[1]: channel 'x' is listed twice"},
        {R"({"nodes": {}, "note": 1, "x-upgraded-note": 2})",
         "graph definition: $.note: cannot keep this member: 'x-upgraded-note' is already taken"},
        {R"({"nodes": {}, "entry_point": ["a"]})", "graph definition: $.entry_point: must be a node name"},
        {R"({"nodes": {}, "finish_point": ["a", 1]})", "graph definition: $.finish_point[1]: must be a node name"},
        {R"({"nodes": {}, "entry_point": "a", "edges": {}})", "graph definition: $.edges: must be a list, not object"},
        {R"({"nodes": {}, "edges": [{"from": "a", "condition": "c", "routes": ["b", 2]}]})",
         "graph definition: $.edges[0].routes[1]: a route target must be a string"},
    };
    // SCOPED_TRACE makes a failing row print its definition text. Without it, the loop would
    // report only the shared assertion line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.definition);
        // ADD_FAILURE is reached only when the upgrade returns normally. Any exception that is not
        // a std::runtime_error escapes the try and fails the test by itself.
        try {
            GraphCompiler::upgrade_to_latest(json::parse(c.definition));
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            // rfind(message, 0) can only return 0 when what() starts with message, so text after
            // the prefix is allowed. The full what() is streamed on failure.
            EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
        }
    }
}
