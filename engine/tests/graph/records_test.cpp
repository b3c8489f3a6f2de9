// Engine behaviour of the graph records: deadlines, ids and the base checkpoint
// store.
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <stdexcept>

#include "tovaline/checkpoint/checkpoint.hpp"
#include "tovaline/checkpoint/checkpoint_store.hpp"
#include "tovaline/graph/run_config.hpp"

namespace {

using namespace tovaline;
using namespace tovaline::graph;
using Clock = RunMetadata::Clock;

TEST(RunMetadata, TimeoutSetsAndClearsTheDeadline) {
    RunMetadata metadata;
    EXPECT_FALSE(metadata.has_deadline());
    const auto before = Clock::now();
    // A zero timeout still sets a deadline, at or after the clock reading taken before the call,
    // so zero does not mean no limit.
    metadata.set_timeout_ms(0);
    ASSERT_TRUE(metadata.has_deadline());
    EXPECT_GE(*metadata.deadline, before);
    // The largest timeout saturates at the clock's latest time point rather than wrapping to an
    // earlier deadline.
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
        // Index 14 is the first character of the third hyphen-separated group in the 8-4-4-4-12
        // UUID layout, where the version digit sits.
        EXPECT_EQ(id[14], '7');
        // insert returns false as its second member for a repeat, so any duplicate among the 1000
        // ids fails.
        EXPECT_TRUE(ids.insert(id).second);
    }
}

// In the base store, each checkpoint call shown throws, while the pending-write calls do nothing
// and read back empty.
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
