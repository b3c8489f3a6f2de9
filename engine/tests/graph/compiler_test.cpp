/*
 * Checks GraphCompiler, which turns a JSON graph definition into a CompiledGraph of channels,
 * nodes and edges and refuses unreadable parts with texts naming their JSON path. Also checks
 * GraphValidator, which reports the defects of a compiled graph as coded diagnostics with
 * severity, path and witness, and the reducer, condition and node-type registries. Each test that
 * compiles registers the "noop" node type first, since its definitions name it. Refusal tests
 * either patch the linear graph and match a fragment, or compare the complete text for a whole
 * definition.
 */
#include "tovaline/graph/compiler.hpp"

#include <gtest/gtest.h>

#include "graph/test_nodes.hpp"
#include "tovaline/graph/registries.hpp"
#include "tovaline/graph/validation.hpp"

using namespace tovaline::graph;
using tovaline::json;

namespace {

// Registers a node type whose nodes return an empty NodeResult; it is called at the start of each
// test that compiles, so any test can run on its own.
void ensure_noop_type() {
    test_nodes::register_lambda_type("noop", [](const std::string&, const NodeInput&) { return NodeResult{}; });
}

// A valid graph that runs from __start__ to a to b to __end__. Channel x appends with [] as
// default, y is given nothing and so gets the overwrite reducer, and b carries a config and a
// retry policy.
json linear() {
    return json::parse(R"({
      "name": "g",
      "channels": {"x": {"reducer": "append", "default": []}, "y": {}},
      "nodes": {"a": {"type": "noop"}, "b": {"type": "noop", "config": {"k": 1}, "retry_policy": {"max_retries": 2}}},
      "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"}, {"from": "b", "to": "__end__"}]
    })");
}

// Flattens each diagnostic to "code:severity:path", for example "E3:error:$.edges[1].to", so a
// test can look one up as a string.
std::vector<std::string> codes(const ValidationReport& report) {
    std::vector<std::string> out;
    for (const auto& d : report.diagnostics) out.push_back(d.code + ":" + d.severity + ":" + d.path);
    return out;
}

}  // namespace

TEST(GraphCompiler, BuildsChannelsNodesAndEdgesInDefinitionOrder) {
    ensure_noop_type();
    CompiledGraph graph = GraphCompiler::compile(linear(), NodeContext{});
    EXPECT_EQ(graph.name, "g");
    // Channels keep definition order, x then y.
    ASSERT_EQ(graph.channels->size(), 2u);
    EXPECT_EQ(graph.channels->channels()[0].reducer, "append");
    EXPECT_EQ(graph.channels->channels()[1].reducer, "overwrite");
    ASSERT_EQ(graph.nodes.size(), 2u);
    // node_index gives a node's position, or -1 for an unknown name.
    EXPECT_EQ(graph.node_index("b"), 1);
    EXPECT_EQ(graph.node_index("zz"), -1);
    ASSERT_TRUE(graph.nodes[1].retry_policy.has_value());
    EXPECT_EQ(graph.nodes[1].retry_policy->max_retries, 2);
    EXPECT_EQ(graph.edges.size(), 3u);
    // The linear graph gives no diagnostics at all, not even warnings.
    EXPECT_TRUE(GraphValidator::validate(graph).diagnostics.empty());
}

TEST(GraphCompiler, RefusesWhatItCannotReadNamingThePart) {
    ensure_noop_type();
    struct Case {
        const char* patch;  // JSON merge patch applied to the linear graph
        const char* expected;
    };
    // Patches follow JSON merge patch rules: objects merge member by member, an array such as
    // edges replaces the whole list, and null deletes a member. So {"nodes": null} leaves no
    // nodes, and the compiler reports them missing.
    const Case cases[] = {
        {R"({"nodes": {"a": {"type": "nope"}}})", "$.nodes.a.type: unknown node type 'nope'"},
        {R"({"channels": {"x": {"reducer": "nope"}}})", "$.channels.x.reducer: unknown reducer 'nope'"},
        {R"({"channels": {"__x": {}}})", "'__x' is a reserved channel name"},
        {R"({"channels": {"_tovaline": {}}})", "'_tovaline' is a reserved channel name"},
        {R"({"nodes": {"__end__": {"type": "noop"}}})", "'__end__' is reserved"},
        {R"({"edges": [{"from": "a", "condition": "nope", "routes": {}}]})", "unknown condition 'nope'"},
        {R"({"edges": [{"from": "a", "to": 3}]})", "$.edges[0].to: must be a string"},
        {R"({"edges": [{"from": "a", "to": "b", "weight": 1}]})", "$.edges[0]: unknown member 'weight'"},
        {R"({"colour": "red"})", "$: unknown member 'colour'"},
        {R"({"schema_version": 2})", "unsupported schema version 2"},
        {R"({"nodes": {"a": {"type": "noop", "retry_policy": {"max_retries": -1}}}})", "max_retries: must be a non-negative"},
        {R"({"nodes": {"a": {"type": "noop", "retry_policy": {"jitter_pct": 1.5}}}})", "jitter_pct: must be a fraction"},
        {R"({"nodes": null})", "missing member 'nodes'"},
    };
    for (const auto& c : cases) {
        json definition = linear();
        definition.merge_patch(json::parse(c.patch));
        try {
            GraphCompiler::compile(definition, NodeContext{});
            ADD_FAILURE() << "compiled: " << c.patch;
        } catch (const std::runtime_error& e) {
            // A substring match only; the whole-text table below pins the exact messages.
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
    // A definition that is not an object is refused as well.
    EXPECT_THROW(GraphCompiler::compile(json::array(), NodeContext{}), std::runtime_error);
}

// PrintTo lets gtest show the definition text of a failing case instead of raw bytes.
struct Unreadable {
    const char* definition;
    const char* message;
    friend void PrintTo(const Unreadable& c, std::ostream* out) { *out << c.definition; }
};

class UnreadableDefinitions : public testing::TestWithParam<Unreadable> {};

// Whole texts: users match on them, and each names the path of the faulty part.
TEST_P(UnreadableDefinitions, FailWithTheWholeText) {
    ensure_noop_type();
    try {
        GraphCompiler::compile(json::parse(GetParam().definition), NodeContext{});
        FAIL() << "compiled";
    } catch (const std::runtime_error& e) {
        // Every message carries the "graph definition: " prefix ahead of the path.
        EXPECT_EQ(std::string(e.what()), std::string("graph definition: ") + GetParam().message);
    }
}

// Some cases test rules beyond types. An "x-upgraded-" member passes while "colour" is refused. An
// absent type is reported as null. The control character in the key "k\n" is written escaped in
// the path, as k\x0a.
INSTANTIATE_TEST_SUITE_P(
    Table, UnreadableDefinitions,
    testing::Values(
        Unreadable{R"([])", "$: must be an object, not array"},
        Unreadable{R"({})", "$: missing member 'nodes'"},
        Unreadable{R"({"nodes": {}, "colour": 1, "x-upgraded-colour": 2})", "$: unknown member 'colour'"},
        Unreadable{R"({"nodes": {}, "name": null})", "$.name: must be a string, not null"},
        Unreadable{R"({"nodes": {}, "channels": []})", "$.channels: must be an object, not array"},
        Unreadable{R"({"nodes": {}, "channels": {"x": 1}})", "$.channels.x: must be an object, not number"},
        Unreadable{R"({"nodes": {}, "channels": {"x": {"reducer": null}}})", "$.channels.x.reducer: must be a string, not null"},
        Unreadable{R"({"nodes": {}, "channels": {"x": {"x-upgraded-a": 1, "colour": 1}}})", "$.channels.x: unknown member 'colour'"},
        Unreadable{R"({"nodes": {}, "retry_policy": null})", "$.retry_policy: must be an object, not null"},
        Unreadable{R"({"nodes": {}, "retry_policy": {"max_retries": null, "nope": 1}})", "$.retry_policy: unknown member 'nope'"},
        Unreadable{R"({"nodes": {}, "retry_policy": {"max_retries": "2"}})", "$.retry_policy.max_retries: must be a non-negative integer"},
        Unreadable{R"({"nodes": []})", "$.nodes: must be an object, not array"},
        Unreadable{R"({"nodes": {"a": 5}})", "$.nodes.a: must be an object, not number"},
        Unreadable{R"({"nodes": {"a": {"config": {}}}})", "$.nodes.a.type: must be a string, not null"},
        Unreadable{R"({"nodes": {"a": {"type": "noop", "extra": 1}}})", "$.nodes.a: unknown member 'extra'"},
        Unreadable{R"({"nodes": {}, "edges": {}})", "$.edges: must be a list, not object"},
        Unreadable{R"({"nodes": {}, "edges": [3]})", "$.edges[0]: must be an object, not number"},
        Unreadable{R"({"nodes": {}, "edges": [{"from": "a"}]})", "$.edges[0].to: must be a string, not null"},
        Unreadable{R"({"nodes": {}, "edges": [{"from": 1, "to": "b"}]})", "$.edges[0].from: must be a string, not number"},
        Unreadable{R"({"nodes": {}, "edges": [{"from": ["a", 2], "to": "b"}]})", "$.edges[0].from[1]: must be a string, not number"},
        Unreadable{R"({"nodes": {}, "edges": [{"from": "a", "condition": null}]})", "$.edges[0].condition: must be a string, not null"},
        Unreadable{R"({"nodes": {}, "edges": [{"from": "a", "condition": "route_channel"}]})", "$.edges[0].routes: must be an object, not null"},
        Unreadable{R"({"nodes": {}, "edges": [{"from": "a", "condition": "route_channel", "routes": {"k\n": null}}]})",
                   "$.edges[0].routes.k\\x0a: must be a string, not null"},
        Unreadable{R"({"nodes": {}, "interrupt_before": "a"})", "$.interrupt_before: must be a list of names, not string"},
        Unreadable{R"({"nodes": {}, "interrupt_after": [1]})", "$.interrupt_after[0]: must be a string, not number"}));

// Null stands for absent: schema_version, channel x, config, edges and interrupt_before all take
// their defaults, and x-upgraded- members are passed over.
TEST(GraphCompiler, ReadsNullMembersAsAbsentWhereTheyHaveADefault) {
    ensure_noop_type();
    const CompiledGraph graph = GraphCompiler::compile(json::parse(R"({
      "schema_version": null, "channels": {"x": null, "y": {"default": null, "x-upgraded-z": 1}},
      "nodes": {"a": {"type": "noop", "config": null}}, "edges": null,
      "interrupt_before": null, "interrupt_after": ["a"], "x-upgraded-note": 1})"), NodeContext{});
    ASSERT_EQ(graph.channels->channels().size(), 2u);
    // Channel x, given as null, still exists and gets overwrite.
    EXPECT_EQ(graph.channels->channels()[0].reducer, "overwrite");
    EXPECT_TRUE(graph.edges.empty());
    EXPECT_TRUE(graph.interrupt_before.empty());
    EXPECT_EQ(graph.interrupt_after, std::vector<std::string>{"a"});
}

TEST(GraphValidator, ReportsEachDefectWithCodePathAndWitness) {
    ensure_noop_type();
    json definition = json::parse(R"({
      "channels": {"log": {"reducer": "append", "default": 5}},
      "nodes": {"a": {"type": "noop"}, "b": {"type": "noop"}, "lonely": {"type": "noop"}, "spin": {"type": "noop"}},
      "edges": [
        {"from": "__start__", "to": "a"},
        {"from": "a", "to": "ghost"},
        {"from": "a", "condition": "route_channel", "routes": {}},
        {"from": ["a", "lonely"], "to": "b"},
        {"from": "b", "to": "__start__"},
        {"from": "a", "to": "spin"},
        {"from": "spin", "to": "spin"}
      ],
      "interrupt_before": ["nobody"]
    })");
    // The compiler accepts every one of these defects; only the validator reports them.
    CompiledGraph graph = GraphCompiler::compile(definition, NodeContext{});
    ValidationReport report = GraphValidator::validate(graph);
    auto found = codes(report);
    // Each expected entry pairs a defect with its diagnostic. Edge 1 targets the unknown ghost
    // (E3), edge 2 routes nothing (E8), and edge 4 leads into __start__ (E11). lonely has no edge
    // in (E4) and is from[1] of edge 3 (E6). interrupt_before names nobody (E7), log's default 5
    // sits under append (E10), and spin loops on itself (E9).
    for (const char* expected : {"E3:error:$.edges[1].to", "E8:error:$.edges[2].routes", "E11:error:$.edges[4].to",
                                 "E4:warning:$.nodes.lonely", "E6:warning:$.edges[3].from[1]",
                                 "E7:error:$.interrupt_before[0]", "E10:error:$.channels.log.default",
                                 "E9:warning:$.nodes.spin"}) {
        EXPECT_NE(std::find(found.begin(), found.end(), expected), found.end()) << expected;
    }
    EXPECT_TRUE(report.has_errors());
    const auto dangling = std::find_if(report.diagnostics.begin(), report.diagnostics.end(),
                                       [](const Diagnostic& d) { return d.code == "E3"; });
    // The witness is the offending part of the definition exactly as written, here the whole edge
    // object.
    EXPECT_EQ(dangling->witness, definition["edges"][1]);
    // summary() writes each diagnostic as severity, code, path, then message.
    EXPECT_NE(report.summary().find("error E3 $.edges[1].to: edge target 'ghost'"), std::string::npos);
}

// No edge leaves __start__, so the graph has no entry: E5 is the first error, and a, reachable
// from nowhere, gives the one warning.
TEST(GraphValidator, GraphWithoutEntryIsAnError) {
    ensure_noop_type();
    json definition = json::parse(R"({"nodes": {"a": {"type": "noop"}}, "edges": [{"from": "a", "to": "__end__"}]})");
    ValidationReport report = GraphValidator::validate(GraphCompiler::compile(definition, NodeContext{}));
    ASSERT_FALSE(report.errors().empty());
    EXPECT_EQ(report.errors().front()->code, "E5");
    EXPECT_EQ(report.warnings().size(), 1u);  // a is unreachable
}

TEST(Registries, BuiltinsAndReplacement) {
    auto& reducers = ReducerRegistry::instance();
    // append concatenates arrays, wraps a value into a new array while the channel is still null,
    // and throws on a non-array channel; overwrite takes the new value.
    EXPECT_EQ(reducers.get("append")(json::array({1}), json::array({2, 3})), json::array({1, 2, 3}));
    EXPECT_EQ(reducers.get("append")(json(), 4), json::array({4}));
    EXPECT_EQ(reducers.get("overwrite")(1, 2), 2);
    EXPECT_THROW(reducers.get("append")(json("text"), 1), std::runtime_error);
    EXPECT_THROW(reducers.get("never_registered"), std::runtime_error);

    // Registering a name again replaces its entry for later lookups, but an entry found earlier
    // keeps its own function.
    reducers.register_reducer("test_sum", [](const json& a, const json& b) { return a.get<int>() + b.get<int>(); });
    auto first = reducers.find("test_sum");
    reducers.register_reducer("test_sum", [](const json&, const json&) { return json(0); });
    EXPECT_EQ(reducers.get("test_sum")(1, 2), 0);
    EXPECT_EQ(first->fn(1, 2), 3);  // a run holding the earlier entry keeps a valid one

    auto& conditions = ConditionRegistry::instance();
    // condition_spec is empty for a name that was never registered.
    EXPECT_TRUE(conditions.condition_spec("route_channel").has_value());
    EXPECT_FALSE(conditions.condition_spec("never_registered").has_value());
}

TEST(NodeFactory, ExportedSchemaNamesRegisteredTypesReducersAndConditions) {
    ensure_noop_type();
    // The exported JSON Schema holds one oneOf variant per node type, keyed by a const type, and
    // lists the registered reducer names as an enum.
    json schema = NodeFactory::instance().export_schema();
    EXPECT_EQ(schema["$schema"], "https://json-schema.org/draft/2020-12/schema");
    bool has_noop = false;
    for (const auto& variant : schema["$defs"]["node"]["oneOf"]) {
        has_noop = has_noop || variant["properties"]["type"]["const"] == "noop";
    }
    EXPECT_TRUE(has_noop);
    const auto& reducer_names = schema["$defs"]["channel"]["properties"]["reducer"]["enum"];
    EXPECT_NE(std::find(reducer_names.begin(), reducer_names.end(), "append"), reducer_names.end());
    // create refuses a node type that was never registered.
    EXPECT_THROW(NodeFactory::instance().create("nope", "n", json::object(), NodeContext{}), std::runtime_error);
}
