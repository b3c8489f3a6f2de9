/*
 * Tests an in-memory store of JSON values filed under a namespace, given as a list of segments,
 * and a key. The tests cover get and put with their timestamps, copies handed out, segment-wise
 * prefix search and its order and limit, namespace listing, deletion, and concurrent writers.
 * now_ms brackets a put so its timestamps can be checked. paths_of flattens search results into
 * text, so an expected order can be written as a list of strings. populated writes items out of
 * order, so any order the tests see must come from the store itself.
 */
#include "tovaline/store/store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using tovaline::json;
using tovaline::store::InMemoryStore;
using tovaline::store::StoreItem;
using tovaline::store::StoreNamespace;

namespace {

// Milliseconds since the epoch on the system clock, the scale the tests compare created_at and
// updated_at against.
std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Each segment gets a leading slash, then the key: namespace {"users", "u1"} and key "a" give
// "/users/u1/a", the empty namespace gives "/root", and an empty segment shows as "//".
std::vector<std::string> paths_of(const std::vector<StoreItem>& items) {
    std::vector<std::string> out;
    for (const StoreItem& item : items) {
        std::string path;
        for (const std::string& segment : item.ns) path += "/" + segment;
        out.push_back(path + "/" + item.key);
    }
    return out;
}

// A store with items deliberately written out of order.
InMemoryStore& populated(InMemoryStore& store) {
    // "u" and "users2" share text with "users" but not whole segments, and {} holds a root item,
    // so the search cases can tell segment prefixes from text prefixes.
    store.put({"users", "u2"}, "b", 1);
    store.put({"users2"}, "x", 2);
    store.put({"users", "u1", "prefs"}, "theme", "dark");
    store.put({"users"}, "count", 3);
    store.put({"users", "u1"}, "b", 4);
    store.put({"users", "u1"}, "a", 5);
    store.put({"u"}, "k", 6);
    store.put({}, "root", 7);
    return store;
}

}  // namespace

TEST(InMemoryStore, PutGetOverwriteAndAbsence) {
    InMemoryStore store;
    // A missing item comes back as an empty optional, not an error.
    EXPECT_FALSE(store.get({"users", "u1"}, "prefs").has_value());

    const std::int64_t before = now_ms();
    store.put({"users", "u1"}, "prefs", json{{"theme", "dark"}});
    const std::int64_t after = now_ms();
    const StoreItem first = store.get({"users", "u1"}, "prefs").value();
    EXPECT_EQ(first.ns, (StoreNamespace{"users", "u1"}));
    EXPECT_EQ(first.key, "prefs");
    EXPECT_EQ(first.value, (json{{"theme", "dark"}}));
    EXPECT_GE(first.created_at, before);
    EXPECT_LE(first.created_at, after);
    EXPECT_EQ(first.updated_at, first.created_at);

    // The 3 ms pause keeps the overwrite out of the first put's millisecond, so the strict
    // EXPECT_GT on updated_at cannot tie.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    store.put({"users", "u1"}, "prefs", "light");
    const StoreItem second = store.get({"users", "u1"}, "prefs").value();
    EXPECT_EQ(second.value, "light");
    EXPECT_EQ(second.created_at, first.created_at);
    EXPECT_GT(second.updated_at, first.updated_at);
    EXPECT_EQ(store.size(), 1u);
}

TEST(InMemoryStore, ItemsHandedOutAreCopies) {
    InMemoryStore store;
    store.put({"n"}, "k", json{{"list", {1, 2}}});
    StoreItem item = store.get({"n"}, "k").value();
    // Changing the copies that get and search return must leave the stored item as it was.
    item.value["list"].push_back(3);
    item.ns.push_back("other");
    std::vector<StoreItem> found = store.search({"n"}, 10);
    found[0].value = nullptr;
    EXPECT_EQ(store.get({"n"}, "k")->value, (json{{"list", {1, 2}}}));
    EXPECT_EQ(store.get({"n"}, "k")->ns, (StoreNamespace{"n"}));
}

TEST(InMemoryStore, NamespacesAreSegmentsNotJoinedText) {
    InMemoryStore store;
    store.put({"a/b"}, "k", "joined");
    store.put({"a", "b"}, "k", "segments");
    store.put({"a", ""}, "k", "empty segment");
    EXPECT_EQ(store.size(), 3u);
    EXPECT_EQ(store.get({"a/b"}, "k")->value, "joined");
    EXPECT_EQ(store.get({"a", "b"}, "k")->value, "segments");
    EXPECT_EQ(store.get({"a", ""}, "k")->value, "empty segment");
    // {"a/b"} is one segment that is not "a", so it falls outside the prefix; the empty segment
    // sorts first, giving "/a//k" before "/a/b/k".
    EXPECT_EQ(paths_of(store.search({"a"}, 10)), (std::vector<std::string>{"/a//k", "/a/b/k"}));
}

struct SearchCase {
    const char* name;
    StoreNamespace prefix;
    int limit;
    std::vector<std::string> expected;
};

class InMemoryStoreSearch : public ::testing::TestWithParam<SearchCase> {};

TEST_P(InMemoryStoreSearch, MatchesSegmentWiseInDocumentedOrder) {
    InMemoryStore store;
    const SearchCase& c = GetParam();
    EXPECT_EQ(paths_of(populated(store).search(c.prefix, c.limit)), c.expected);
}

// In "everything", the order is by namespace, segment by segment, then by key. The items of
// {"users", "u1"} come before those of {"users", "u1", "prefs"}, and all of "users" comes before
// "users2". The empty prefix also matches the root item.
INSTANTIATE_TEST_SUITE_P(
    Cases, InMemoryStoreSearch,
    ::testing::Values(
        SearchCase{"everything", {}, 100,
                   {"/root", "/u/k", "/users/count", "/users/u1/a", "/users/u1/b", "/users/u1/prefs/theme",
                    "/users/u2/b", "/users2/x"}},
        SearchCase{"prefix_is_whole_segments", {"users"}, 100,
                   {"/users/count", "/users/u1/a", "/users/u1/b", "/users/u1/prefs/theme", "/users/u2/b"}},
        SearchCase{"partial_segment_matches_nothing_more", {"u"}, 100, {"/u/k"}},
        SearchCase{"deeper_prefix", {"users", "u1"}, 100, {"/users/u1/a", "/users/u1/b", "/users/u1/prefs/theme"}},
        SearchCase{"limit_takes_the_first_in_order", {"users"}, 2, {"/users/count", "/users/u1/a"}},
        SearchCase{"limit_zero_gives_none", {"users"}, 0, {}},
        SearchCase{"no_match", {"nobody"}, 100, {}},
        SearchCase{"prefix_longer_than_any_namespace", {"users", "u1", "prefs", "x"}, 100, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A negative limit throws, while a limit of zero gives an empty result (case
// limit_zero_gives_none).
TEST(InMemoryStore, NegativeLimitIsRefused) {
    InMemoryStore store;
    EXPECT_THROW(store.search({}, -1), std::invalid_argument);
}

TEST(InMemoryStore, ListNamespacesWithAndWithoutPrefix) {
    InMemoryStore store;
    // Only namespaces that hold items are listed; once populated, {} is among them because of the
    // root item.
    EXPECT_TRUE(store.list_namespaces({}).empty());
    populated(store);
    EXPECT_EQ(store.list_namespaces({}),
              (std::vector<StoreNamespace>{{}, {"u"}, {"users"}, {"users", "u1"}, {"users", "u1", "prefs"},
                                           {"users", "u2"}, {"users2"}}));
    // The prefix namespace itself is listed along with its descendants.
    EXPECT_EQ(store.list_namespaces({"users", "u1"}),
              (std::vector<StoreNamespace>{{"users", "u1"}, {"users", "u1", "prefs"}}));
    EXPECT_TRUE(store.list_namespaces({"us"}).empty());
}

TEST(InMemoryStore, DeleteRemovesItemAndEmptiedNamespace) {
    InMemoryStore store;
    store.put({"users", "u1"}, "a", 1);
    store.put({"users", "u1"}, "b", 2);
    // Deleting a missing key or a missing namespace changes nothing and does not throw.
    store.delete_item({"users", "u1"}, "missing");
    store.delete_item({"nobody"}, "a");
    EXPECT_EQ(store.size(), 2u);

    store.delete_item({"users", "u1"}, "a");
    EXPECT_FALSE(store.get({"users", "u1"}, "a").has_value());
    // {"users"} is not listed: a namespace with no item of its own does not appear, even above one
    // that has items.
    EXPECT_EQ(store.list_namespaces({}), (std::vector<StoreNamespace>{{"users", "u1"}}));
    store.delete_item({"users", "u1"}, "b");
    EXPECT_TRUE(store.list_namespaces({}).empty());
    EXPECT_EQ(store.size(), 0u);

    // A re-created item starts a new life.
    store.put({"users", "u1"}, "a", 3);
    EXPECT_EQ(store.get({"users", "u1"}, "a")->value, 3);
    EXPECT_EQ(store.size(), 1u);
}

// Each of 8 threads writes 200 keys in its own namespace and overwrites one shared item, with
// searches and listings in between. Each thread then deletes its even keys, so only the odd ones
// should survive.
TEST(InMemoryStore, ConcurrentWritersLoseNothing) {
    InMemoryStore store;
    constexpr int kThreads = 8;
    constexpr int kItems = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&store, t] {
            const StoreNamespace own{"users", "u" + std::to_string(t)};
            for (int i = 0; i < kItems; ++i) {
                store.put(own, "k" + std::to_string(i), i);
                store.put({"shared"}, "counter", t);  // every thread overwrites one item
                (void)store.search({"users"}, 50);
                (void)store.list_namespaces({"users"});
            }
            for (int i = 0; i < kItems; i += 2) store.delete_item(own, "k" + std::to_string(i));
        });
    }
    for (std::thread& thread : threads) thread.join();

    // 8 × 200 / 2 = 800 odd keys survive, plus the single shared counter: 801.
    EXPECT_EQ(store.size(), static_cast<std::size_t>(kThreads * kItems / 2 + 1));
    for (int t = 0; t < kThreads; ++t) {
        const StoreNamespace own{"users", "u" + std::to_string(t)};
        for (int i = 1; i < kItems; i += 2) {
            const auto item = store.get(own, "k" + std::to_string(i));
            ASSERT_TRUE(item.has_value()) << "lost u" << t << "/k" << i;
            EXPECT_EQ(item->value, i);
        }
    }
    // The limit of 1600 is above the 800 survivors, so nothing is cut; {"shared"} lies outside the
    // "users" prefix.
    EXPECT_EQ(store.search({"users"}, kThreads * kItems).size(), static_cast<std::size_t>(kThreads * kItems / 2));
    EXPECT_EQ(store.list_namespaces({"users"}).size(), static_cast<std::size_t>(kThreads));
}
