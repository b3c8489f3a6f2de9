/*
 * Tests RegistrySnapshotBuilder and RegistrySnapshot. The builder takes a manifest and a callable
 * for each executable and checks each entry as it is added. build seals the entries into a
 * snapshot with a canonical manifest, a fingerprint, and lookup by kind and name. build_with
 * supplies one node, one reducer and one condition. The tests cover lookup, copies sharing sealed
 * state, fingerprint sensitivity, independence from adding order, refusing an entry whole, names
 * scoped per kind, a builder used up by build, and the semantic version grammar.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>

#include "tovaline/core/canonical_record.hpp"
#include "tovaline/graph/node_factory.hpp"
#include "tovaline/program/registry_snapshot.hpp"

using namespace tovaline;
using namespace tovaline::program;

namespace {

// The node does nothing; its name carries the factory's prefix, so the tests can see which factory
// made it.
class NamedNode final : public graph::GraphNode {
public:
    explicit NamedNode(std::string name) : name_(std::move(name)) {}
    asio::awaitable<graph::NodeResult> run(graph::NodeInput) override { co_return graph::NodeResult{}; }
    std::string get_name() override { return name_; }

private:
    std::string name_;
};

graph::NodeFactoryFn named_factory(std::string prefix) {
    // The prefix is captured by value, so the factory does not depend on the caller's string.
    return [prefix](const std::string& name, const json&, const graph::NodeContext&) {
        return std::make_unique<NamedNode>(prefix + name);
    };
}

ExecutableManifest manifest(ExecutableKind kind, std::string name) {
    ExecutableManifest m;
    m.kind = kind;
    m.name = std::move(name);
    m.semantic_version = "1.2.3";
    // The digest is well formed: "sha256:" followed by 64 'a' characters.
    m.implementation_digest = "sha256:" + std::string(64, 'a');
    m.origin = "test";
    return m;
}

// Used as the reducer callable; 2 and 3 give the 5 that the test checks.
json sum(const json& current, const json& incoming) {
    return (current.is_number() ? current.get<int>() : 0) + incoming.get<int>();
}

std::string first_route(const graph::GraphState&) { return "a"; }

// A builder with one executable of each kind, changed by `change` before it is built.
RegistrySnapshot build_with(const std::function<void(ExecutableManifest&)>& change = {},
                            json schema = json{{"type", "object"}}) {
    ExecutableManifest node = manifest(ExecutableKind::Node, "echo");
    node.capabilities = {"net", "clock", "net"};
    if (change) change(node);
    RegistrySnapshotBuilder builder;
    // The reducer is added first, yet identities() lists the node, then the reducer, then the
    // condition. That order follows kind, not the order of adding.
    builder.add_reducer(manifest(ExecutableKind::Reducer, "sum"), sum)
        .add_node(node, named_factory("echo:"), std::move(schema), json::object(), {})
        .add_condition(manifest(ExecutableKind::Condition, "first"), first_route,
                       graph::ConditionSpec{"always a", {"a"}, {}});
    return std::move(builder).build();
}

}  // namespace

TEST(RegistrySnapshot, SealsManifestsAndKeepsTheCallables) {
    const RegistrySnapshot snapshot = build_with();
    EXPECT_TRUE(core::is_sha256_digest(snapshot.fingerprint()));
    const json& node = snapshot.manifest().at("nodes").at(0);
    EXPECT_EQ(node.at("capabilities"), (json{"net", "clock", "net"}));  // as given
    // build_with never sets a guarantee, so Strict here is the manifest's default.
    EXPECT_EQ(node.at("execution_guarantee"), "Strict");
    EXPECT_EQ(snapshot.manifest().at("conditions").at(0).at("condition_spec").at("routes"), json{"a"});

    ASSERT_NE(snapshot.node("echo"), nullptr);
    EXPECT_EQ(snapshot.node("echo")->factory("n", json::object(), {})->get_name(), "echo:n");
    EXPECT_EQ(snapshot.reducer("sum")->reducer(2, 3), 5);
    EXPECT_EQ(snapshot.condition("first")->spec->description, "always a");
    // Lookups are scoped by kind: "sum" is a reducer, so node("sum") is null, and "echo" is not
    // found as a reducer.
    EXPECT_EQ(snapshot.node("sum"), nullptr);
    EXPECT_EQ(snapshot.reducer("echo"), nullptr);

    const auto identities = snapshot.identities();
    ASSERT_EQ(identities.size(), 3u);
    EXPECT_EQ(identities[0].kind, ExecutableKind::Node);
    EXPECT_EQ(identities[1].name, "sum");
    EXPECT_EQ(identities[2].kind, ExecutableKind::Condition);
    EXPECT_EQ(snapshot.find(ExecutableKind::Node, "echo")->capabilities.size(), 3u);
    EXPECT_FALSE(snapshot.find(ExecutableKind::Reducer, "echo"));
}

TEST(RegistrySnapshot, CopiesShareTheSealedState) {
    // The original is deleted before the copy's node pointer is used, so the factory call passes
    // only if the copy keeps the sealed state alive by itself.
    const RegistrySnapshot* original = new RegistrySnapshot(build_with());
    const RegistrySnapshot copy = *original;
    const RegisteredNode* node = copy.node("echo");
    delete original;
    EXPECT_EQ(node->factory("x", json::object(), {})->get_name(), "echo:x");
}

TEST(RegistrySnapshot, FingerprintFollowsEverythingItSeals) {
    const std::string fingerprint = build_with().fingerprint();
    EXPECT_EQ(build_with().fingerprint(), fingerprint);
    const std::function<void(ExecutableManifest&)> changes[] = {
        [](ExecutableManifest& m) { m.semantic_version = "1.2.4"; },
        [](ExecutableManifest& m) { m.implementation_digest = "other"; },
        [](ExecutableManifest& m) { m.timeout_ms = 1; },
        [](ExecutableManifest& m) { m.origin = "elsewhere"; },
        [](ExecutableManifest& m) { m.capabilities = {"clock", "net", "net"}; },
        [](ExecutableManifest& m) { m.effects = {"writes"}; },
        [](ExecutableManifest& m) { m.execution_guarantee = ExecutionGuarantee::Unmanaged; },
        [](ExecutableManifest& m) { m.identities = {{ExecutableKind::Reducer, "sum", "1.0.0", "d"}}; },
    };
    for (const auto& change : changes) EXPECT_NE(build_with(change).fingerprint(), fingerprint);
    // The node's schema is sealed too: adding a "required" key changes the fingerprint.
    EXPECT_NE(build_with({}, json{{"type", "object"}, {"required", {"x"}}}).fingerprint(), fingerprint);
}

TEST(RegistrySnapshot, OrderOfAddingDoesNotMatter) {
    RegistrySnapshotBuilder one;
    one.add_reducer(manifest(ExecutableKind::Reducer, "b"), sum)
        .add_reducer(manifest(ExecutableKind::Reducer, "a"), sum);
    RegistrySnapshotBuilder two;
    two.add_reducer(manifest(ExecutableKind::Reducer, "a"), sum)
        .add_reducer(manifest(ExecutableKind::Reducer, "b"), sum);
    // Adding "b" then "a" gives the same canonical text as adding "a" then "b".
    EXPECT_EQ(std::move(one).build().serialize_canonical(), std::move(two).build().serialize_canonical());
}

TEST(RegistrySnapshotBuilder, RefusesAnEntryWholeAndKeepsTheRest) {
    struct Case {
        const char* what;
        std::function<void(RegistrySnapshotBuilder&)> add;
    };
    auto node_with = [](std::function<void(ExecutableManifest&)> change) {
        return [change](RegistrySnapshotBuilder& b) {
            ExecutableManifest m = manifest(ExecutableKind::Node, "n");
            change(m);
            b.add_node(m, named_factory(""), json::object(), json::object(), {});
        };
    };
    const Case cases[] = {
        {"wrong kind", [](RegistrySnapshotBuilder& b) { b.add_reducer(manifest(ExecutableKind::Node, "n"), sum); }},
        {"empty name", node_with([](ExecutableManifest& m) { m.name.clear(); })},
        {"bad version", node_with([](ExecutableManifest& m) { m.semantic_version = "1.0"; })},
        {"empty digest", node_with([](ExecutableManifest& m) { m.implementation_digest.clear(); })},
        {"control in digest", node_with([](ExecutableManifest& m) { m.implementation_digest = "a\tb"; })},
        {"name not UTF-8", node_with([](ExecutableManifest& m) { m.name = "\xff"; })},
        {"capability not UTF-8", node_with([](ExecutableManifest& m) { m.capabilities = {"\xc0\x80"}; })},
        {"guarantee out of range",
         node_with([](ExecutableManifest& m) { m.execution_guarantee = static_cast<ExecutionGuarantee>(3); })},
        {"bad identity",
         node_with([](ExecutableManifest& m) { m.identities = {{ExecutableKind::Node, "", "1.0.0", "d"}}; })},
        {"no factory",
         [](RegistrySnapshotBuilder& b) {
             b.add_node(manifest(ExecutableKind::Node, "n"), {}, json::object(), json::object(), {});
         }},
        {"schema not an object",
         [](RegistrySnapshotBuilder& b) {
             b.add_node(manifest(ExecutableKind::Node, "n"), named_factory(""), nullptr, json::object(), {});
         }},
        {"non-finite schema value",
         [](RegistrySnapshotBuilder& b) {
             b.add_node(manifest(ExecutableKind::Node, "n"), named_factory(""), json{{"x", NAN}}, json::object(), {});
         }},
        {"no reducer", [](RegistrySnapshotBuilder& b) { b.add_reducer(manifest(ExecutableKind::Reducer, "r"), {}); }},
        {"no condition",
         [](RegistrySnapshotBuilder& b) {
             b.add_condition(manifest(ExecutableKind::Condition, "c"), {}, std::nullopt);
         }},
        {"duplicate",
         [](RegistrySnapshotBuilder& b) { b.add_reducer(manifest(ExecutableKind::Reducer, "kept"), sum); }},
    };
    // Each case starts from a fresh builder that already holds "kept". After the refusal, the
    // build still has exactly one identity, so the refused entry left nothing behind.
    for (const Case& c : cases) {
        RegistrySnapshotBuilder builder;
        builder.add_reducer(manifest(ExecutableKind::Reducer, "kept"), sum);
        EXPECT_THROW(c.add(builder), std::invalid_argument) << c.what;
        const RegistrySnapshot snapshot = std::move(builder).build();
        EXPECT_EQ(snapshot.identities().size(), 1u) << c.what;
    }
}

TEST(RegistrySnapshotBuilder, SameNameInAnotherKindIsAnotherExecutable) {
    RegistrySnapshotBuilder builder;
    builder.add_reducer(manifest(ExecutableKind::Reducer, "x"), sum)
        .add_condition(manifest(ExecutableKind::Condition, "x"), first_route, std::nullopt)
        .add_node(manifest(ExecutableKind::Node, "x"), named_factory(""), json::object(), json::object(), {});
    EXPECT_EQ(std::move(builder).build().identities().size(), 3u);
}

TEST(RegistrySnapshotBuilder, IsUsedUpByBuild) {
    RegistrySnapshotBuilder builder;
    const RegistrySnapshot empty = std::move(builder).build();
    const json nothing = json::array();
    EXPECT_EQ(empty.manifest(), (json{{"nodes", nothing}, {"reducers", nothing}, {"conditions", nothing}}));
    // After build, both add and build throw std::logic_error rather than std::invalid_argument.
    EXPECT_THROW(builder.add_reducer(manifest(ExecutableKind::Reducer, "r"), sum), std::logic_error);
    EXPECT_THROW(std::move(builder).build(), std::logic_error);
}

TEST(SemanticVersion, FollowsTheSemanticVersioningForm) {
    RegistrySnapshotBuilder builder;
    int n = 0;
    auto accepts = [&](const char* version) {
        // Each attempt uses a new name, r0, r1 and so on, so no refusal can come from a duplicate.
        ExecutableManifest m = manifest(ExecutableKind::Reducer, "r" + std::to_string(n++));
        m.semantic_version = version;
        try {
            builder.add_reducer(m, sum);
            return true;
        } catch (const std::invalid_argument&) {
            return false;
        }
    };
    for (const char* good : {"0.0.0", "1.2.3", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7",
                             "1.0.0-x-y.z", "1.0.0+build.5", "1.0.0-rc.1+sha.abc"}) {
        EXPECT_TRUE(accepts(good)) << good;
    }
    // These are refused for a missing or extra part, a leading zero in a numeric part or a numeric
    // prerelease, an empty prerelease or build, '_' in a build, a 'v' prefix, a non-numeric part,
    // or a leading space.
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3-01",
                            "1.2.3-a..b", "1.2.3+", "1.2.3+a_b", "v1.2.3", "1.2.x", " 1.2.3"}) {
        EXPECT_FALSE(accepts(bad)) << bad;
    }
}
