// Checkpoint facts are read from and written to the metadata object that
// stores keep as text: the text must come out as it always has.
#include <gtest/gtest.h>

#include <string>

#include "tovaline/checkpoint/checkpoint_facts.hpp"

namespace tovaline::testing {
namespace {

using checkpoint::CheckpointFacts;
using checkpoint::NestedPause;

TEST(CheckpointFacts, ARunsPauseIsStoredAsBefore) {
    CheckpointFacts facts;
    facts.source = "interrupt";
    facts.global_version = 7;
    facts.sends = json::parse(R"([{"node": "w", "input": {"n": 1}}])");
    facts.paused_task = 2;
    facts.nested_pause = NestedPause{"sub", "c-1"};
    json metadata;
    facts.write_to(metadata);
    EXPECT_EQ(metadata.dump(),
              R"({"source":"interrupt","global_version":7,"sends":[{"node":"w","input":{"n":1}}],"paused_task":2,)"
              R"("subgraph":{"node":"sub","checkpoint_id":"c-1"}})");

    const CheckpointFacts back = CheckpointFacts::read(metadata);
    EXPECT_EQ(back.source, "interrupt");
    EXPECT_EQ(back.global_version, 7);
    EXPECT_EQ(back.sends, facts.sends);
    EXPECT_EQ(back.paused_task, 2u);
    ASSERT_TRUE(back.nested_pause);
    EXPECT_EQ(back.nested_pause->node, "sub");
    EXPECT_EQ(back.nested_pause->checkpoint_id, "c-1");
    EXPECT_FALSE(back.forked_from);
}

TEST(CheckpointFacts, WritingKeepsOtherKeysAndTheirPlaces) {
    // A fork's copy: keys the engine does not know, and members of "subgraph"
    // it does not write, stay where they were; a new key goes last.
    json metadata = json::parse(
        R"({"source": "interrupt", "note": "kept", "subgraph": {"node": "sub", "checkpoint_id": "old", "x": 1}})");
    CheckpointFacts facts;
    facts.source = "fork";
    facts.forked_from = "t";
    facts.nested_pause = NestedPause{"sub", "new"};
    facts.write_to(metadata);
    EXPECT_EQ(metadata.dump(),
              R"({"source":"fork","note":"kept","subgraph":{"node":"sub","checkpoint_id":"new","x":1},"forked_from":"t"})");
}

struct UnreadableCase {
    const char* name;
    const char* metadata;
};

class UnreadableFacts : public ::testing::TestWithParam<UnreadableCase> {};

// Metadata from a store is outside input: a fact of the wrong shape reads as absent.
TEST_P(UnreadableFacts, ReadAsAbsent) {
    const CheckpointFacts facts = CheckpointFacts::read(json::parse(GetParam().metadata));
    EXPECT_EQ(facts.source, "");
    EXPECT_FALSE(facts.paused_task);
    EXPECT_FALSE(facts.nested_pause);
    EXPECT_FALSE(facts.forked_from);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, UnreadableFacts,
    ::testing::Values(UnreadableCase{"not_an_object", R"([1, 2])"},
                      UnreadableCase{"wrong_types", R"({"source": 1, "paused_task": -1, "forked_from": null})"},
                      UnreadableCase{"fractional_task", R"({"paused_task": 1.5})"},
                      UnreadableCase{"nested_without_node", R"({"subgraph": {"checkpoint_id": "c"}})"},
                      UnreadableCase{"nested_id_not_text", R"({"subgraph": {"node": "s", "checkpoint_id": 3}})"},
                      UnreadableCase{"nested_not_an_object", R"({"subgraph": "s"})"}),
    [](const ::testing::TestParamInfo<UnreadableCase>& info) { return std::string(info.param.name); });

TEST(CheckpointFacts, StoredSendsAreKeptAsTheyAre) {
    // An update checkpoint carries the latest checkpoint's sends whatever they hold.
    const auto sends = CheckpointFacts::read(json::parse(R"({"sends": null})")).sends;
    ASSERT_TRUE(sends);
    EXPECT_TRUE(sends->is_null());
    EXPECT_FALSE(CheckpointFacts::read(json::parse(R"({"source": "loop"})")).sends);
}

}  // namespace
}  // namespace tovaline::testing
