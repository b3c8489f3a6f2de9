// Where a save puts a list that extends its parent's, and how a list is read
// back from its segments (alone, and on from a list read before).
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tovaline/checkpoint/list_cache.hpp"
#include "tovaline/checkpoint/list_segments.hpp"

namespace tovaline::testing {
namespace {

using checkpoint::SegmentChain;
using checkpoint::SegmentLink;
using checkpoint::StoredSegment;

struct PlaceCase {
    const char* name;
    std::optional<SegmentChain> parent;
    std::optional<std::int64_t> tip;  // of the parent's last lineage
    std::int64_t size;
    std::int64_t appended;
    // Expected: the chain's links by lineage ("new" for a fresh one) and the segment written.
    std::vector<std::pair<std::string, std::int64_t>> chain;
    std::optional<std::pair<std::int64_t, std::int64_t>> segment;  // [start, stop)
};

SegmentChain links(int count) {
    SegmentChain chain;
    for (int i = 0; i < count; ++i) chain.push_back(SegmentLink{"L" + std::to_string(i), 5 * (i + 1)});
    return chain;
}

class PlaceList : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(PlaceList, DecidesTheChainAndTheSegment) {
    const PlaceCase& c = GetParam();
    const auto placement = checkpoint::place_list(c.size, c.appended, c.parent, [&](const std::string& lineage) {
        EXPECT_EQ(lineage, c.parent->back().lineage);  // only the parent's last lineage is looked at
        return c.tip;
    });
    std::vector<std::pair<std::string, std::int64_t>> chain;
    std::string fresh;
    for (const SegmentLink& link : placement.chain) {
        const bool known = c.parent && std::any_of(c.parent->begin(), c.parent->end(),
                                                   [&](const SegmentLink& old) { return old.lineage == link.lineage; });
        if (!known) fresh = link.lineage;
        chain.emplace_back(known ? link.lineage : "new", link.stop);
    }
    EXPECT_EQ(chain, c.chain);
    ASSERT_EQ(placement.segment.has_value(), c.segment.has_value());
    if (!c.segment) return;
    EXPECT_EQ(std::pair(placement.segment->start, placement.segment->stop), *c.segment);
    EXPECT_EQ(placement.segment->lineage, fresh.empty() ? c.parent->back().lineage : fresh);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlaceList,
    ::testing::Values(
        PlaceCase{"appends_at_the_tip", links(1), 5, 7, 2, {{"L0", 7}}, std::pair(5, 7)},
        PlaceCase{"unchanged_refers_to_the_parent", links(2), 10, 10, 0, {{"L0", 5}, {"L1", 10}}, std::nullopt},
        PlaceCase{"unchanged_behind_the_tip_too", links(1), 9, 5, 0, {{"L0", 5}}, std::nullopt},
        PlaceCase{"branches_behind_the_tip", links(1), 9, 7, 2, {{"L0", 5}, {"new", 7}}, std::pair(5, 7)},
        PlaceCase{"whole_past_the_last_link", links(checkpoint::kMaxChainLinks), 99, 42, 2, {{"new", 42}}, std::pair(0, 42)},
        PlaceCase{"whole_when_the_lineage_is_gone", links(1), std::nullopt, 7, 2, {{"new", 7}}, std::pair(0, 7)},
        PlaceCase{"whole_when_lengths_disagree", links(1), 5, 8, 2, {{"new", 8}}, std::pair(0, 8)},
        PlaceCase{"whole_when_not_counted", links(1), 5, 7, -1, {{"new", 7}}, std::pair(0, 7)},
        PlaceCase{"whole_without_a_parent_chain", std::nullopt, std::nullopt, 3, 3, {{"new", 3}}, std::pair(0, 3)},
        PlaceCase{"an_empty_list_needs_no_segment", std::nullopt, std::nullopt, 0, 0, {}, std::nullopt}),
    [](const ::testing::TestParamInfo<PlaceCase>& info) { return std::string(info.param.name); });

// Segments by lineage and start, as a store keeps them; counts the ranges read.
struct Segments {
    std::map<std::string, std::map<std::int64_t, std::string>> rows;
    std::vector<std::pair<std::int64_t, std::int64_t>> reads;

    checkpoint::SegmentRange range() {
        return [this](const std::string& lineage, std::int64_t from, std::int64_t to) {
            reads.emplace_back(from, to);
            std::vector<StoredSegment> found;
            for (const auto& [start, text] : rows[lineage]) {
                if (start >= from && start < to) found.push_back({start, text});
            }
            return found;
        };
    }
};

TEST(ReadList, FollowsTheChainAndRefusesAGap) {
    Segments segments;
    segments.rows["a"] = {{0, "[1,2]"}, {2, "[3]"}, {3, "[4]"}};
    segments.rows["b"] = {{2, "[30,40]"}};
    EXPECT_EQ(checkpoint::read_list({{"a", 3}}, segments.range()), json::parse("[1,2,3]"));
    EXPECT_EQ(checkpoint::read_list({{"a", 2}, {"b", 4}}, segments.range()), json::parse("[1,2,30,40]"));
    segments.rows["a"].erase(2);
    EXPECT_EQ(checkpoint::read_list({{"a", 4}}, segments.range()), std::nullopt);
}

TEST(SharedLength, CountsTheElementsTwoChainsHaveInCommon) {
    EXPECT_EQ(checkpoint::shared_length({{"a", 5}}, {{"a", 9}}), 5);
    EXPECT_EQ(checkpoint::shared_length({{"a", 5}, {"b", 8}}, {{"a", 5}, {"c", 8}}), 5);
    EXPECT_EQ(checkpoint::shared_length({{"a", 9}}, {{"a", 5}, {"c", 8}}), 5);
    EXPECT_EQ(checkpoint::shared_length({{"a", 5}}, {{"b", 5}}), 0);
}

TEST(ListCache, ReadsOnlyWhatWasAddedSinceTheListItHolds) {
    Segments segments;
    segments.rows["a"] = {{0, "[1,2]"}, {2, "[3]"}, {3, "[4]"}};
    segments.rows["b"] = {{3, "[40]"}};
    checkpoint::ListCache cache;
    EXPECT_EQ(cache.read("t", "m", {{"a", 3}}, segments.range()), json::parse("[1,2,3]"));
    segments.reads.clear();
    EXPECT_EQ(cache.read("t", "m", {{"a", 4}}, segments.range()), json::parse("[1,2,3,4]"));
    EXPECT_EQ(segments.reads, (std::vector<std::pair<std::int64_t, std::int64_t>>{{3, 4}}));
    // A branch from the middle reads its own segment only; an older value nothing.
    segments.reads.clear();
    EXPECT_EQ(cache.read("t", "m", {{"a", 3}, {"b", 4}}, segments.range()), json::parse("[1,2,3,40]"));
    EXPECT_EQ(cache.read("t", "m", {{"a", 2}}, segments.range()), json::parse("[1,2]"));
    EXPECT_EQ(segments.reads, (std::vector<std::pair<std::int64_t, std::int64_t>>{{3, 4}}));
    // Another thread's list of the same lineage names is its own.
    segments.reads.clear();
    EXPECT_EQ(cache.read("u", "m", {{"a", 2}}, segments.range()), json::parse("[1,2]"));
    EXPECT_EQ(segments.reads, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 2}}));
    cache.forget("t");
    segments.reads.clear();
    EXPECT_EQ(cache.read("t", "m", {{"a", 2}}, segments.range()), json::parse("[1,2]"));
    EXPECT_EQ(segments.reads.size(), 1u);
}

}  // namespace
}  // namespace tovaline::testing
