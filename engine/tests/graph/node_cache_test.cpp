/*
 * Drives one cache through insert, find, set_max_entries and erase in a fixed order, so each count
 * checked here depends on every call before it.
 */
#include <gtest/gtest.h>

#include "tovaline/graph/node_cache.hpp"

using namespace tovaline::graph;

namespace {

NodeResult writing(int value) {
    NodeResult r;
    r.writes.push_back(ChannelWrite{"out", value});
    return r;
}

}  // namespace

TEST(NodeCache, EvictsTheLeastRecentlyUsedEntryAndCounts) {
    NodeCache cache;
    cache.set_max_entries(2);
    cache.insert("a", writing(1));
    cache.insert("b", writing(2));
    ASSERT_TRUE(cache.find("a"));  // "a" is now the most recent
    cache.insert("c", writing(3));  // evicts "b"
    EXPECT_FALSE(cache.find("b"));
    EXPECT_EQ(cache.find("a")->writes[0].value, 1);
    EXPECT_EQ(cache.find("c")->writes[0].value, 3);
    EXPECT_EQ(cache.size(), 2u);
    // Three hits: the find of "a" before "c" went in, then the finds of "a" and "c"; the find of
    // "b" is the one miss.
    EXPECT_EQ(cache.hit_count(), 3u);
    EXPECT_EQ(cache.miss_count(), 1u);
    EXPECT_EQ(cache.eviction_count(), 1u);

    cache.insert("a", writing(10));  // replacing is not an eviction
    EXPECT_EQ(cache.find("a")->writes[0].value, 10);
    // Shrinking the limit evicts at once: "c" goes, because "a" was replaced and then read after
    // it.
    cache.set_max_entries(1);
    EXPECT_EQ(cache.eviction_count(), 2u);
    EXPECT_TRUE(cache.find("a"));
    // Erasing is not counted as an eviction, and a key the cache does not hold is passed over.
    cache.erase({"a", "missing"});
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.eviction_count(), 2u);
}
