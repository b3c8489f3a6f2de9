// Routing and write application checked on a state alone: no node runs.
#include "tovaline/graph/planner.hpp"

#include <gtest/gtest.h>

#include "graph/test_nodes.hpp"
#include "tovaline/graph/registries.hpp"

using namespace tovaline::graph;
using tovaline::json;

namespace {

CompiledGraph compile(const char* edges) {
    test_nodes::register_lambda_type("noop", [](const std::string&, const NodeInput&) { return NodeResult{}; });
    ConditionRegistry::instance().register_condition(
        "planner_pick", [](const GraphState& state) { return state.get("pick").get<std::string>(); });
    json definition = json::parse(R"({
      "name": "g",
      "channels": {"log": {"reducer": "append", "default": []}, "pick": {"default": "left"}},
      "nodes": {"a": {"type": "noop"}, "b": {"type": "noop"}, "left": {"type": "noop"}, "right": {"type": "noop"}}})");
    definition["edges"] = json::parse(edges);
    return GraphCompiler::compile(definition, NodeContext{});
}

std::vector<std::string> names(const CompiledGraph& graph, const std::vector<Task>& tasks) {
    std::vector<std::string> out;
    for (const auto& task : tasks) out.push_back(graph.nodes[static_cast<std::size_t>(task.node)].name + (task.send_input ? "*" : ""));
    return out;
}

std::vector<Task> after(const CompiledGraph& graph, const ChannelState& state, BarrierProgress& barriers,
                        const std::vector<std::string>& ran, std::vector<NodeResult>& results) {
    std::vector<Task> tasks;
    for (const auto& name : ran) tasks.push_back(Task{graph.node_index(name), std::nullopt});
    return next_tasks(graph, state, barriers, tasks, [&](std::size_t i) -> NodeResult& { return results[i]; });
}

const char* kEdges = R"([
  {"from": "__start__", "to": "a"}, {"from": "__start__", "to": "b"},
  {"from": "a", "condition": "planner_pick", "routes": {"left": "left", "right": "right", "done": "__end__"}},
  {"from": ["a", "b"], "to": "right"}, {"from": "b", "to": "left"}])";

}  // namespace

TEST(Planner, RoutesByEdgesConditionsAndBarriersOncePerTarget) {
    CompiledGraph graph = compile(kEdges);
    StateWriter writer(graph.channels);
    BarrierProgress barriers;
    EXPECT_EQ(names(graph, start_tasks(graph, writer.state, barriers)), (std::vector<std::string>{"a", "b"}));

    // a alone: the condition picks "left"; the barrier waits for b.
    std::vector<NodeResult> one(1);
    EXPECT_EQ(names(graph, after(graph, writer.state, barriers, {"a"}, one)), (std::vector<std::string>{"left"}));
    EXPECT_EQ(barriers.size(), 1u);
    // b completes the barrier; "left" is reached twice but scheduled once.
    EXPECT_EQ(names(graph, after(graph, writer.state, barriers, {"b"}, one)), (std::vector<std::string>{"right", "left"}));
    EXPECT_TRUE(barriers.empty());

    // The condition reads the state as written; "__end__" schedules nothing.
    writer.apply(ChannelWrite{"pick", "done", ChannelWrite::Mode::OVERWRITE}, "test");
    EXPECT_TRUE(after(graph, writer.state, barriers, {"a"}, one).empty());
    writer.apply(ChannelWrite{"pick", "nowhere", ChannelWrite::Mode::OVERWRITE}, "test");
    EXPECT_THROW(after(graph, writer.state, barriers, {"a"}, one), std::runtime_error);
}

TEST(Planner, CommandGotoReplacesEdgesAndSendsComeLastWithTheirInputs) {
    CompiledGraph graph = compile(kEdges);
    StateWriter writer(graph.channels);
    BarrierProgress barriers;
    std::vector<NodeResult> results(2);
    results[0].command = Command{"right", {}};
    results[0].sends.push_back(Send{"left", json{{"n", 1}}, ""});
    results[0].sends.push_back(Send{"left", json{{"n", 2}}, ""});
    std::vector<Task> next = after(graph, writer.state, barriers, {"a", "b"}, results);
    // a's goto replaces its edges (its barrier source is not recorded); b routes to left.
    EXPECT_EQ(names(graph, next), (std::vector<std::string>{"right", "left", "left*", "left*"}));
    EXPECT_EQ(next[3].send_input, (json{{"n", 2}}));
    EXPECT_EQ(barriers.begin()->second, (std::set<std::string>{"b"}));

    // A goto to __end__ schedules nothing, and the node's edges are not followed.
    std::vector<NodeResult> ending(1);
    ending[0].command = Command{"__end__", {}};
    EXPECT_TRUE(after(graph, writer.state, barriers, {"a"}, ending).empty());

    std::vector<NodeResult> bad(1);
    bad[0].sends.push_back(Send{"ghost", json(), ""});
    EXPECT_THROW(after(graph, writer.state, barriers, {"a"}, bad), std::runtime_error);
    bad[0].sends.clear();
    bad[0].command = Command{"ghost", {}};
    EXPECT_THROW(after(graph, writer.state, barriers, {"a"}, bad), std::runtime_error);
}

TEST(Planner, AppliesWritesThenCommandUpdatesThroughReducers) {
    CompiledGraph graph = compile(kEdges);
    StateWriter writer(graph.channels);
    NodeResult first;
    first.writes.push_back(ChannelWrite{"log", json::array({"w1"}), ChannelWrite::Mode::REDUCE});
    first.command = Command{"", {ChannelWrite{"log", json::array({"c1"}), ChannelWrite::Mode::REDUCE}}};
    NodeResult second;
    second.writes.push_back(ChannelWrite{"log", json::array({"w2"}), ChannelWrite::Mode::REDUCE});
    apply_result(writer, first, "node 'a'");
    apply_result(writer, second, "node 'b'");
    EXPECT_EQ(writer.values_object()["log"], json::array({"w1", "c1", "w2"}));
    EXPECT_EQ(writer.versions_object()["log"], 3);
    EXPECT_EQ(writer.state.global_version, 3u);

    NodeResult stray;
    stray.writes.push_back(ChannelWrite{"missing", 1, ChannelWrite::Mode::REDUCE});
    try {
        apply_result(writer, stray, "node 'a'");
        FAIL() << "a write to an unknown channel must fail";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "node 'a' wrote to 'missing', which is not a channel of the graph");
    }
}

// A layout finds its reducers once; a run must still write through the one
// registered under the name when it first needs it, and keep that one. The
// channels are placed after `GetParam()` others: a writer marks the first 64
// channels' reducers as the layout's and keeps a list for the channels past them.
class PlannerReducers : public testing::TestWithParam<std::size_t> {};

TEST_P(PlannerReducers, WritesGoThroughTheReducerRegisteredWhenTheRunFirstNeedsIt) {
    auto& reducers = ReducerRegistry::instance();
    const auto marking = [](const char* marker) { return [marker](const json&, const json&) { return json(marker); }; };
    reducers.register_reducer("planner_marker", marking("v1"));
    std::vector<ChannelDeclaration> channels;
    for (std::size_t i = 0; i < GetParam(); ++i) channels.push_back({"before" + std::to_string(i), "overwrite", nullptr});
    channels.push_back({"x", "planner_marker", nullptr});
    channels.push_back({"y", "planner_marker", nullptr});
    auto layout = std::make_shared<const ChannelLayout>(std::move(channels));
    const auto written = [](StateWriter& writer, const char* channel) {
        writer.apply(ChannelWrite{channel, 0, ChannelWrite::Mode::REDUCE}, "node 'a'");
        return writer.values_object()[channel];
    };

    StateWriter early(layout);
    EXPECT_EQ(written(early, "x"), "v1");
    reducers.register_reducer("planner_marker", marking("v2"));
    EXPECT_EQ(written(early, "x"), "v1");  // kept for the rest of the run
    EXPECT_EQ(written(early, "y"), "v2");  // first needed after the registration
    StateWriter later(layout);
    EXPECT_EQ(written(later, "x"), "v2");
}

// Both marked, the last marked and the first listed, both listed.
INSTANTIATE_TEST_SUITE_P(Positions, PlannerReducers, testing::Values(0, 62, 63, 64, 100));

namespace {

// A state restored from a checkpoint whose "log" a store lent as two segments [a, b] [c].
struct LentLog {
    CompiledGraph graph = compile(kEdges);
    StateWriter writer{graph.channels};
    tovaline::checkpoint::SharedList log;

    LentLog() {
        log.append(json::array({"a", "b"}));
        log.append(json::array({"c"}));
        tovaline::checkpoint::Checkpoint loaded;
        loaded.channel_values = json{{"log", nullptr}, {"pick", "right"}};
        loaded.lent_lists.emplace_back("log", log);
        writer.restore(loaded);
    }
    void write(ChannelWrite::Mode mode, json value) { writer.apply(ChannelWrite{"log", std::move(value), mode}, "node 'a'"); }
    std::size_t log_index() const { return static_cast<std::size_t>(graph.channels->index_of("log")); }
};

}  // namespace

TEST(LentLists, AppendsStayAfterTheSharedSegmentsAndASaveLendsThemOn) {
    LentLog state;
    state.write(ChannelWrite::Mode::REDUCE, json::array({"d"}));
    state.write(ChannelWrite::Mode::REDUCE, "e");
    ASSERT_NE(state.writer.state.lent(state.log_index()), nullptr);  // nobody read it: still shared
    EXPECT_EQ(state.writer.appended()[state.log_index()], 2);

    tovaline::checkpoint::LentLists lists;
    json values = state.writer.take_values(lists);
    EXPECT_EQ(values, json::parse(R"({"log": null, "pick": "right"})"));
    ASSERT_EQ(lists.size(), 1u);
    const auto& segments = lists[0].second.segments();
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[0], state.log.segments()[0]);  // the store's own segments, not copies
    EXPECT_EQ(*segments[2], json::array({"d", "e"}));  // what the run added, one segment of its own
    state.writer.give_back(values);
    EXPECT_EQ(state.writer.values_object()["log"], json::array({"a", "b", "c", "d", "e"}));
    EXPECT_EQ(state.writer.values_object()["pick"], "right");
}

TEST(LentLists, TheFirstReadCopiesTheListInOnceForEveryReader) {
    LentLog state;
    state.write(ChannelWrite::Mode::REDUCE, json::array({"d"}));
    const GraphState view(state.writer.state);
    const json* first = &view.value("log");
    EXPECT_EQ(*first, json::array({"a", "b", "c", "d"}));
    EXPECT_EQ(&view.value("log"), first);
    EXPECT_EQ(state.writer.state.lent(state.log_index()), nullptr);  // the run's own from now on
    EXPECT_EQ(*state.log.segments()[0], json::array({"a", "b"}));     // the store's untouched
    state.write(ChannelWrite::Mode::REDUCE, json::array({"e"}));
    EXPECT_EQ(view.value("log"), json::array({"a", "b", "c", "d", "e"}));
    EXPECT_EQ(state.writer.appended()[state.log_index()], 2);  // still counted: the save stores two elements
}

struct LentWrite {
    const char* name;
    ChannelWrite::Mode mode;
    const char* value;     // the write's value, JSON
    const char* expected;       // the log after it
    std::int64_t appended;
};

class LentListWrites : public ::testing::TestWithParam<LentWrite> {};

TEST_P(LentListWrites, LeaveTheValueTheWholeListWouldHave) {
    LentLog state;
    state.write(GetParam().mode, json::parse(GetParam().value));
    EXPECT_EQ(state.writer.values_object()["log"], json::parse(GetParam().expected));
    EXPECT_EQ(state.writer.appended()[state.log_index()], GetParam().appended);
    EXPECT_EQ(*state.log.segments()[1], json::array({"c"}));
}

INSTANTIATE_TEST_SUITE_P(
    Planner, LentListWrites,
    ::testing::Values(LentWrite{"append_list", ChannelWrite::Mode::REDUCE, R"(["x", "y"])", R"(["a","b","c","x","y"])", 2},
                      LentWrite{"append_one", ChannelWrite::Mode::REDUCE, R"({"k": 1})", R"(["a","b","c",{"k":1}])", 1},
                      LentWrite{"overwrite", ChannelWrite::Mode::OVERWRITE, R"(["z"])", R"(["z"])", -1},
                      LentWrite{"overwrite_not_a_list", ChannelWrite::Mode::OVERWRITE, "7", "7", -1}),
    [](const ::testing::TestParamInfo<LentWrite>& info) { return std::string(info.param.name); });
