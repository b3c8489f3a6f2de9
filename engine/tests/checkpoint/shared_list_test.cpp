// A list held as shared segments: ranges taken from another list share its
// segments where they hold them whole, and the in-memory store lends a run's
// load the very segments its saves kept.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tovaline/checkpoint/in_memory_checkpoint_store.hpp"
#include "tovaline/checkpoint/shared_list.hpp"

namespace tovaline::testing {
namespace {

using checkpoint::Checkpoint;
using checkpoint::SharedList;

// [0, 1] [2, 3, 4] [5]
SharedList three_segments() {
    SharedList list;
    list.append(json::array({0, 1}));
    list.append(json::array());  // adds nothing
    list.append(json::array({2, 3, 4}));
    list.append(json::array({5}));
    return list;
}

struct RangeCase {
    const char* name;
    std::int64_t from, to;
    const char* elements;
    std::vector<int> shared;  // which of the source's segments the range holds as they are
};

class SharedListRanges : public ::testing::TestWithParam<RangeCase> {};

TEST_P(SharedListRanges, ShareWholeSegmentsAndCopyCutOnes) {
    const SharedList source = three_segments();
    SharedList taken;
    taken.append_range(source, GetParam().from, GetParam().to);
    EXPECT_EQ(taken.whole(), json::parse(GetParam().elements));
    EXPECT_EQ(taken.size(), GetParam().to - GetParam().from);
    std::vector<int> shared;
    for (const SharedList::Segment& segment : taken.segments()) {
        for (std::size_t i = 0; i < source.segments().size(); ++i) {
            if (segment == source.segments()[i]) shared.push_back(static_cast<int>(i));
        }
    }
    EXPECT_EQ(shared, GetParam().shared);
    json::array_t copied;
    source.copy_range(GetParam().from, GetParam().to, copied);
    EXPECT_EQ(json(copied), json::parse(GetParam().elements));
}

INSTANTIATE_TEST_SUITE_P(
    SharedList, SharedListRanges,
    ::testing::Values(RangeCase{"all", 0, 6, "[0,1,2,3,4,5]", {0, 1, 2}},
                      RangeCase{"the_middle_segment", 2, 5, "[2,3,4]", {1}},
                      RangeCase{"cut_at_both_ends", 1, 6, "[1,2,3,4,5]", {1, 2}},
                      RangeCase{"inside_one_segment", 3, 4, "[3]", {}},
                      RangeCase{"nothing", 4, 4, "[]", {}}),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

TEST(SharedList, RefusesARangePastItsEndAndASegmentThatIsNotAList) {
    const SharedList source = three_segments();
    SharedList taken;
    EXPECT_THROW(taken.append_range(source, 2, 7), std::out_of_range);
    json::array_t copied;
    EXPECT_THROW(source.copy_range(3, 2, copied), std::out_of_range);
    EXPECT_THROW(taken.append(json::object()), std::invalid_argument);
    EXPECT_EQ(checkpoint::with_lists_in_place(json{{"log", nullptr}, {"n", 1}}, {{"log", source}}).dump(),
              R"({"log":[0,1,2,3,4,5],"n":1})");
}

// Saves of one run of thread "t" whose "log" grows: the first stores [a], the second
// lends the loaded list back with [b] added.
TEST(InMemoryCheckpointStore, ARunsLoadSharesTheSegmentsItsSavesKept) {
    checkpoint::InMemoryCheckpointStore store;
    Checkpoint first;
    first.id = "cp-1";
    first.thread_id = "t";
    first.channel_values = json{{"log", json::array({"a"})}, {"n", 1}};
    store.save_in_run(first, {{}, {1, -1}});

    const auto claim = store.claim_thread("t");
    const std::optional<Checkpoint> loaded = store.load_latest_claimed(*claim);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->channel_values.dump(), R"({"log":null,"n":1})");
    ASSERT_EQ(loaded->lent_lists.size(), 1u);

    SharedList log = loaded->lent_lists[0].second;
    log.append(json::array({"b"}));
    Checkpoint second;
    second.id = "cp-2";
    second.thread_id = "t";
    second.parent_id = "cp-1";
    second.channel_values = json{{"log", nullptr}, {"n", 2}};
    second.lent_lists = {{"log", log}};
    store.save_in_run(second, {{}, {1, -1}}, claim.get());

    const std::optional<Checkpoint> again = store.load_latest_claimed(*claim);
    ASSERT_TRUE(again.has_value());
    const SharedList& kept = again->lent_lists.at(0).second;
    // The run's added segment is the one the store kept, and the older one is shared by both loads.
    ASSERT_EQ(kept.segments().size(), 2u);
    EXPECT_EQ(kept.segments()[0], log.segments()[0]);
    EXPECT_EQ(kept.segments()[1], log.segments()[1]);
    EXPECT_EQ(store.load_latest("t")->channel_values.dump(), R"({"log":["a","b"],"n":2})");
    EXPECT_TRUE(store.load_latest("t")->lent_lists.empty());
    EXPECT_EQ(store.load_by_id("cp-1")->channel_values.dump(), R"({"log":["a"],"n":1})");
}

}  // namespace
}  // namespace tovaline::testing
