// Engine behaviour of the agents' tool records: gate decisions and execution policies.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "tovaline/agents/tool_gate.hpp"
#include "tovaline/agents/tool_policy.hpp"

namespace {

using namespace tovaline;

// Each factory sets the kind plus only the member its own argument feeds, so the members that
// belong to the other kinds stay empty. The last line shows that interrupt() called without a
// payload leaves payload empty.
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

// Lookup is by exact, case-sensitive name. After "search" gets capacity 4, "Search" still resolves
// to the fresh registry's default, which has capacity 1 and KeyedExclusive concurrency.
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

    // Erasing a name that was never added does not throw. Once "search" is erased, it falls back
    // to the Reentrant default set above.
    registry.erase("search");
    registry.erase("never-there");
    EXPECT_EQ(registry.resolve("search").concurrency, agents::ToolConcurrency::Reentrant);
}

// Capacity 0 fails validate(). upsert and set_default also throw invalid_argument for it, so the
// registry is left as it was and "search" still resolves to capacity 1.
TEST(ToolExecutionPolicyRegistry, RefusesUnusablePolicies) {
    agents::ToolExecutionPolicyRegistry registry;
    agents::ToolExecutionPolicy stuck;
    stuck.capacity = 0;
    EXPECT_THROW(stuck.validate(), std::invalid_argument);
    EXPECT_THROW(registry.upsert("search", stuck), std::invalid_argument);
    EXPECT_THROW(registry.set_default(stuck), std::invalid_argument);
    EXPECT_EQ(registry.resolve("search").capacity, 1u) << "a refused policy changes nothing";

    agents::ToolExecutionPolicy unknown;
    // The value 9 lies outside ToolConcurrency's enumerators and is refused, while a
    // default-constructed policy passes validation.
    unknown.concurrency = static_cast<agents::ToolConcurrency>(9);
    EXPECT_THROW(unknown.validate(), std::invalid_argument);
    EXPECT_NO_THROW(agents::ToolExecutionPolicy{}.validate());
}

// policies() hands back the very shared_ptr the options carried. With default options it is
// nullptr.
TEST(ToolExecutionController, SharesTheRegistryItWasGiven) {
    auto registry = std::make_shared<agents::ToolExecutionPolicyRegistry>();
    agents::ToolExecutionController controller({registry, nullptr, nullptr});
    EXPECT_EQ(controller.policies(), registry);
    EXPECT_EQ(agents::ToolExecutionController({}).policies(), nullptr);
}

}  // namespace
