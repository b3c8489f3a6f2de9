// A node that never waits runs in place, without the coroutine a task that may
// wait goes through. Its retries, their backoff and the run's stop must come
// out the same either way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "graph/test_nodes.hpp"
#include "tovaline/core/cancel_token.hpp"
#include "tovaline/graph/engine.hpp"
#include "tovaline/graph/errors.hpp"

using namespace tovaline;
using namespace tovaline::graph;
using test_nodes::LambdaNode;
using test_nodes::NodeBody;
using test_nodes::write;

namespace {

// The same body, awaited: what the engine does for a node that may wait.
class AwaitedLambdaNode final : public GraphNode {
public:
    AwaitedLambdaNode(std::string name, NodeBody body) : name_(std::move(name)), body_(std::move(body)) {}
    asio::awaitable<NodeResult> run(NodeInput input) override { co_return body_(name_, input); }
    std::string get_name() override { return name_; }

private:
    std::string name_;
    NodeBody body_;
};

enum class Call { InPlace, Awaited };

std::unique_ptr<GraphEngine> one_node_graph(Call call, NodeBody body, int max_retries, int delay_ms) {
    const std::string type = call == Call::InPlace ? "in_place_body" : "awaited_body";
    NodeFactory::instance().register_type(type, [call, body](const std::string& name, const json&, const NodeContext&)
                                                    -> std::unique_ptr<GraphNode> {
        if (call == Call::InPlace) return std::make_unique<LambdaNode>(name, body);
        return std::make_unique<AwaitedLambdaNode>(name, body);
    });
    json definition = json::parse(R"({
      "channels": {"done": {"default": false}},
      "edges": [{"from": "__start__", "to": "node"}]})");
    definition["nodes"]["node"] = {
        {"type", type}, {"retry_policy", {{"max_retries", max_retries}, {"initial_delay_ms", delay_ms}}}};
    return GraphEngine::compile(definition, NodeContext{});
}

RunConfig config() {
    RunConfig c;
    c.thread_id = "t";
    return c;
}

class InPlaceTasks : public testing::TestWithParam<Call> {};

}  // namespace

// The first attempt fails where the node ran; the ones after it come after a
// backoff, and the run sees the write of the one that succeeds.
TEST_P(InPlaceTasks, AFailedAttemptIsTriedAgainUntilOneSucceeds) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto engine = one_node_graph(
        GetParam(),
        [calls](const std::string&, const NodeInput&) {
            if (++*calls < 3) throw std::runtime_error("not yet");
            NodeResult r;
            r.writes.push_back(write("done", true));
            return r;
        },
        2, 1);
    EXPECT_EQ(engine->run({config()}).output["done"], true);
    EXPECT_EQ(calls->load(), 3);

    calls->store(-10);  // fails more often than it may be retried
    try {
        engine->run({config()});
        FAIL() << "no error";
    } catch (const NodeExecutionError& e) {
        EXPECT_EQ(e.attempts(), 3);
    }
}

// The backoff after a failed first attempt waits, and the run's cancellation
// cuts that wait short: the run ends with its stop, not after the backoff
// (an hour here, which the test's own time limit would catch).
TEST_P(InPlaceTasks, TheBackoffAfterAFailedAttemptHearsTheRunStop) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto engine = one_node_graph(
        GetParam(),
        [calls](const std::string&, const NodeInput&) -> NodeResult {
            ++*calls;
            throw std::runtime_error("always");
        },
        5, 3'600'000);
    RunConfig c = config();
    c.cancel_token = std::make_shared<core::CancelToken>();
    std::thread canceller([token = c.cancel_token] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        token->cancel();
    });
    EXPECT_THROW(engine->run({c}), std::runtime_error);
    canceller.join();
    EXPECT_EQ(calls->load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Calls, InPlaceTasks, testing::Values(Call::InPlace, Call::Awaited),
                         [](const testing::TestParamInfo<Call>& info) {
                             return std::string(info.param == Call::InPlace ? "in_place" : "awaited");
                         });
