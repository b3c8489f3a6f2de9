// Engine behaviour of the graph records: deadlines, ids, decisions, policies,
// and the base checkpoint store.
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <stdexcept>

#include "tovaline/checkpoint/checkpoint.hpp"
#include "tovaline/checkpoint/checkpoint_store.hpp"
#include "tovaline/graph/run_config.hpp"
#include "tovaline/agents/tool_gate.hpp"
#include "tovaline/agents/tool_policy.hpp"

namespace {

using namespace tovaline;
using namespace tovaline::graph;
using Clock = RunMetadata::Clock;

TEST(RunMetadata, TimeoutSetsAndClearsTheDeadline) {
    RunMetadata metadata;
    EXPECT_FALSE(metadata.has_deadline());
    const auto before = Clock::now();
    metadata.set_timeout_ms(0);
    ASSERT_TRUE(metadata.has_deadline());
    EXPECT_GE(*metadata.deadline, before);
    metadata.set_timeout_ms(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(*metadata.deadline, Clock::time_point::max());
    metadata.clear_deadline();
    EXPECT_FALSE(metadata.has_deadline());
}

TEST(Checkpoint, GeneratedIdsAreUniqueVersion7Uuids) {
    std::set<std::string> ids;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = checkpoint::Checkpoint::generate_id();
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id[14], '7');
        EXPECT_TRUE(ids.insert(id).second);
    }
}

TEST(ToolDecision, FactoriesFillOnlyTheirOwnMembers) {
    const auto allow = agents::ToolDecision::allow(json{{"path", "/tmp/x"}});
    EXPECT_EQ(allow.kind, agents::ToolDecision::Kind::Allow);
    EXPECT_EQ(allow.args, json({{"path", "/tmp/x"}}));
    EXPECT_TRUE(allow.reason.empty());
    EXPECT_FALSE(allow.payload);

    const auto deny = agents::ToolDecision::deny("not allowed");
    EXPECT_EQ(deny.kind, agents::ToolDecision::Kind::Deny);
    EXPECT_EQ(deny.reason, "not allowed");
    EXPECT_FALSE(deny.args);

    const auto ask = agents::ToolDecision::interrupt("approve?", json{{"tool", "rm"}});
    EXPECT_EQ(ask.kind, agents::ToolDecision::Kind::Interrupt);
    EXPECT_EQ(ask.payload, json({{"tool", "rm"}}));
    EXPECT_FALSE(agents::ToolDecision::interrupt("approve?").payload);
}

TEST(ToolExecutionPolicyRegistry, ResolvesByExactNameElseDefault) {
    agents::ToolExecutionPolicyRegistry registry;
    EXPECT_EQ(registry.resolve("search").concurrency, agents::ToolConcurrency::KeyedExclusive);

    agents::ToolExecutionPolicy wide;
    wide.concurrency = agents::ToolConcurrency::Capacity;
    wide.capacity = 4;
    registry.upsert("search", wide);
    EXPECT_EQ(registry.resolve("search").capacity, 4u);
    EXPECT_EQ(registry.resolve("Search").capacity, 1u);

    agents::ToolExecutionPolicy fallback;
    fallback.concurrency = agents::ToolConcurrency::Reentrant;
    registry.set_default(fallback);
    EXPECT_EQ(registry.resolve("other").concurrency, agents::ToolConcurrency::Reentrant);

    registry.erase("search");
    registry.erase("never-there");
    EXPECT_EQ(registry.resolve("search").concurrency, agents::ToolConcurrency::Reentrant);
}

TEST(ToolExecutionPolicyRegistry, RefusesUnusablePolicies) {
    agents::ToolExecutionPolicyRegistry registry;
    agents::ToolExecutionPolicy stuck;
    stuck.capacity = 0;
    EXPECT_THROW(stuck.validate(), std::invalid_argument);
    EXPECT_THROW(registry.upsert("search", stuck), std::invalid_argument);
    EXPECT_THROW(registry.set_default(stuck), std::invalid_argument);
    EXPECT_EQ(registry.resolve("search").capacity, 1u) << "a refused policy changes nothing";

    agents::ToolExecutionPolicy unknown;
    unknown.concurrency = static_cast<agents::ToolConcurrency>(9);
    EXPECT_THROW(unknown.validate(), std::invalid_argument);
    EXPECT_NO_THROW(agents::ToolExecutionPolicy{}.validate());
}

TEST(ToolExecutionController, SharesTheRegistryItWasGiven) {
    auto registry = std::make_shared<agents::ToolExecutionPolicyRegistry>();
    agents::ToolExecutionController controller({registry, nullptr, nullptr});
    EXPECT_EQ(controller.policies(), registry);
    EXPECT_EQ(agents::ToolExecutionController({}).policies(), nullptr);
}

TEST(CheckpointStore, BaseStoreRefusesCheckpointsAndIgnoresWrites) {
    checkpoint::CheckpointStore store;
    EXPECT_THROW(store.save(checkpoint::Checkpoint{}), std::runtime_error);
    EXPECT_THROW(store.load_latest("t"), std::runtime_error);
    EXPECT_THROW(store.load_by_id("c"), std::runtime_error);
    EXPECT_THROW(store.list("t", 10), std::runtime_error);
    EXPECT_THROW(store.delete_thread("t"), std::runtime_error);
    store.put_writes("t", "c", checkpoint::PendingWrite{});
    store.clear_writes("t", "c");
    EXPECT_TRUE(store.get_writes("t", "c").empty());
}

}  // namespace
