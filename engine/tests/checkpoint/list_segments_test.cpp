// Where a save puts a list that extends its parent's, and how a list is read
// back from its segments (alone, and on from a list read before).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tovaline/checkpoint/list_cache.hpp"
#include "tovaline/checkpoint/list_segments.hpp"
#include "tovaline/checkpoint/shared_list.hpp"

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

// A list read back, whole, to compare.
std::optional<json> whole(const std::optional<checkpoint::SharedList>& list) {
    if (!list) return std::nullopt;
    return list->whole();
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

// The elements of the segments read, as one list.
std::optional<json> joined(const std::optional<std::vector<json>>& segments) {
    if (!segments) return std::nullopt;
    json list = json::array();
    for (const json& segment : *segments) list.insert(list.end(), segment.begin(), segment.end());
    return list;
}

TEST(ReadSegments, FollowsTheChainFromWhereAskedAndRefusesAGap) {
    Segments segments;
    segments.rows["a"] = {{0, "[1,2]"}, {2, "[3]"}, {3, "[4]"}};
    segments.rows["b"] = {{2, "[30,40]"}};
    EXPECT_EQ(joined(checkpoint::read_segments({{"a", 3}}, segments.range())), json::parse("[1,2,3]"));
    EXPECT_EQ(checkpoint::read_segments({{"a", 3}}, segments.range())->size(), 2u);  // one array per segment
    EXPECT_EQ(joined(checkpoint::read_segments({{"a", 2}, {"b", 4}}, segments.range())), json::parse("[1,2,30,40]"));
    EXPECT_EQ(joined(checkpoint::read_segments({{"a", 2}, {"b", 4}}, segments.range(), 2)), json::parse("[30,40]"));
    EXPECT_EQ(joined(checkpoint::read_segments({{"a", 4}}, segments.range(), 4)), json::array());
    segments.rows["a"].erase(2);
    EXPECT_EQ(checkpoint::read_segments({{"a", 4}}, segments.range()), std::nullopt);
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
    EXPECT_EQ(whole(cache.read("t", "m", {{"a", 3}}, segments.range())), json::parse("[1,2,3]"));
    segments.reads.clear();
    EXPECT_EQ(whole(cache.read("t", "m", {{"a", 4}}, segments.range())), json::parse("[1,2,3,4]"));
    EXPECT_EQ(segments.reads, (std::vector<std::pair<std::int64_t, std::int64_t>>{{3, 4}}));
    // A branch from the middle reads its own segment only; an older value nothing.
    segments.reads.clear();
    EXPECT_EQ(whole(cache.read("t", "m", {{"a", 3}, {"b", 4}}, segments.range())), json::parse("[1,2,3,40]"));
    EXPECT_EQ(whole(cache.read("t", "m", {{"a", 2}}, segments.range())), json::parse("[1,2]"));
    EXPECT_EQ(segments.reads, (std::vector<std::pair<std::int64_t, std::int64_t>>{{3, 4}}));
    // Another thread's list of the same lineage names is its own.
    segments.reads.clear();
    EXPECT_EQ(whole(cache.read("u", "m", {{"a", 2}}, segments.range())), json::parse("[1,2]"));
    EXPECT_EQ(segments.reads, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 2}}));
    cache.forget("t");
    segments.reads.clear();
    EXPECT_EQ(whole(cache.read("t", "m", {{"a", 2}}, segments.range())), json::parse("[1,2]"));
    EXPECT_EQ(segments.reads.size(), 1u);
}

// A list of `count` messages of `bytes` characters each, as one segment's text.
std::string messages_text(int count, std::size_t bytes, char fill) {
    json list = json::array();
    for (int i = 0; i < count; ++i) list.push_back({{"role", "user"}, {"content", std::string(bytes, fill)}});
    return list.dump();
}

// Threads t0, t1, ... of one segment each, and the estimated bytes one of them takes in a cache.
struct ThreadLists {
    Segments segments;
    std::size_t one_list = 0;

    explicit ThreadLists(int threads) {
        for (int i = 0; i < threads; ++i) segments.rows["L" + std::to_string(i)] = {{0, messages_text(50, 200, 'a' + i)}};
        checkpoint::ListCache measuring;
        measuring.read("t0", "m", chain(0), segments.range());
        one_list = measuring.bytes();
    }
    static SegmentChain chain(int thread) { return {{"L" + std::to_string(thread), 50}}; }
    std::optional<json> read(checkpoint::ListCache& cache, int thread) {
        return whole(cache.read("t" + std::to_string(thread), "m", chain(thread), segments.range()));
    }
    // Whether reading the thread's list again reads no segment: the cache holds it.
    bool kept(checkpoint::ListCache& cache, int thread) {
        segments.reads.clear();
        read(cache, thread);
        return segments.reads.empty();
    }
};

TEST(ListCache, HoldsWhatItsBoundAllowsTheListsReadLeastRecentlyGoFirst) {
    ThreadLists lists(4);
    // About the text's bytes and more: a list of short messages takes more decoded than stored.
    EXPECT_GT(lists.one_list, lists.segments.rows["L0"][0].size());
    checkpoint::ListCache cache(2 * lists.one_list + lists.one_list / 2);
    for (int thread : {0, 1, 2}) EXPECT_TRUE(lists.read(cache, thread));
    EXPECT_EQ(cache.bytes(), 2 * lists.one_list);
    EXPECT_FALSE(lists.kept(cache, 0));  // the least recently read went; reading it again keeps it
    EXPECT_FALSE(lists.kept(cache, 1));
    EXPECT_TRUE(lists.kept(cache, 0));  // a read makes it the most recently read: 1 goes next, not 0
    lists.read(cache, 3);
    EXPECT_TRUE(lists.kept(cache, 0));
    EXPECT_TRUE(lists.kept(cache, 3));
    EXPECT_EQ(cache.bytes(), 2 * lists.one_list);
    cache.forget("t3");
    EXPECT_EQ(cache.bytes(), lists.one_list);
}

TEST(ListCache, AListLargerThanTheBoundIsReturnedWholeAndNotKept) {
    ThreadLists lists(1);
    lists.segments.rows["L0"][50] = messages_text(50, 200, 'z');
    checkpoint::ListCache cache(lists.one_list + lists.one_list / 2);
    ASSERT_TRUE(lists.read(cache, 0));
    ASSERT_EQ(cache.bytes(), lists.one_list);
    // The list grown past the bound: read on from the list held, returned whole, and the pair's older list goes too.
    lists.segments.reads.clear();
    const std::optional<json> grown = whole(cache.read("t0", "m", {{"L0", 100}}, lists.segments.range()));
    ASSERT_TRUE(grown);
    json expected = json::parse(messages_text(50, 200, 'a'));
    for (const json& message : json::parse(messages_text(50, 200, 'z'))) expected.push_back(message);
    EXPECT_EQ(*grown, expected);
    EXPECT_EQ(lists.segments.reads, (std::vector<std::pair<std::int64_t, std::int64_t>>{{50, 100}}));
    EXPECT_EQ(cache.bytes(), 0u);
    EXPECT_FALSE(lists.kept(cache, 0));
}

TEST(ListCache, ReadersShareTheSegmentsItHoldsAndOwnTheirCopies) {
    ThreadLists lists(1);
    checkpoint::ListCache cache;
    const auto read = [&](std::int64_t stop) { return *cache.read("t0", "m", {{"L0", stop}}, lists.segments.range()); };
    const checkpoint::SharedList first = read(50);
    lists.segments.rows["L0"][50] = messages_text(1, 10, 'z');
    const checkpoint::SharedList grown = read(51);
    // The list that grew holds the very segment read before, not a copy of it.
    ASSERT_EQ(grown.segments().size(), 2u);
    EXPECT_EQ(grown.segments()[0], first.segments()[0]);
    EXPECT_EQ(read(51).segments()[1], grown.segments()[1]);
    json copy = grown.whole();
    copy[0]["content"] = "changed";
    EXPECT_EQ((*grown.segments()[0])[0]["content"], std::string(200, 'a'));
}

TEST(ListCache, OneCachePerDatabaseWhileAStoreHoldsIt) {
    std::shared_ptr<checkpoint::ListCache> first = checkpoint::ListCache::of_database("db one");
    EXPECT_EQ(checkpoint::ListCache::of_database("db one"), first);
    EXPECT_NE(checkpoint::ListCache::of_database("db two"), first);
    // A private database shares with nobody.
    EXPECT_NE(checkpoint::ListCache::of_database(""), checkpoint::ListCache::of_database(""));
    ThreadLists lists(1);
    lists.read(*first, 0);
    first.reset();
    EXPECT_EQ(checkpoint::ListCache::of_database("db one")->bytes(), 0u);  // gone with its last holder
}

}  // namespace
}  // namespace tovaline::testing
