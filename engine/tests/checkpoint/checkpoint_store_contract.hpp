#pragma once
// One contract for every durable checkpoint store: what goes in comes out
// unchanged, newest first, de-duplicated, and never half-written. A store's
// test folder includes it once and instantiates CheckpointStoreContract (and
// DurableCheckpointStore, for data that outlives the process) with its backends.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <thread>

#include "checkpoint/killed_writer.hpp"
#include "checkpoint/store_backend.hpp"

namespace tovaline::testing {
namespace {

using checkpoint::Checkpoint;
using checkpoint::CheckpointPhase;
using checkpoint::PendingWrite;

void expect_same(const Checkpoint& actual, const Checkpoint& expected) {
    EXPECT_EQ(actual.id, expected.id);
    EXPECT_EQ(actual.thread_id, expected.thread_id);
    // dump() compares member order too: stores keep it.
    EXPECT_EQ(actual.channel_values.dump(), expected.channel_values.dump());
    EXPECT_EQ(actual.channel_versions.dump(), expected.channel_versions.dump());
    EXPECT_EQ(actual.parent_id, expected.parent_id);
    EXPECT_EQ(actual.current_node, expected.current_node);
    EXPECT_EQ(actual.next_nodes, expected.next_nodes);
    EXPECT_EQ(actual.interrupt_phase, expected.interrupt_phase);
    EXPECT_EQ(actual.barrier_state, expected.barrier_state);
    EXPECT_EQ(actual.metadata.dump(), expected.metadata.dump());
    EXPECT_EQ(actual.step, expected.step);
    EXPECT_EQ(actual.timestamp, expected.timestamp);
    EXPECT_EQ(actual.schema_version, expected.schema_version);
}

std::vector<std::string> ids_of(const std::vector<Checkpoint>& checkpoints) {
    std::vector<std::string> ids;
    for (const Checkpoint& checkpoint : checkpoints) ids.push_back(checkpoint.id);
    return ids;
}

class CheckpointStoreContract : public ::testing::TestWithParam<BackendKind> {
protected:
    void SetUp() override {
        backend_ = GetParam().make();
        store_ = backend_->open();
    }
    std::uint64_t blobs() { return backend_->blob_count(*store_); }

    std::unique_ptr<StoreBackend> backend_;
    std::shared_ptr<checkpoint::CheckpointStore> store_;
};

TEST_P(CheckpointStoreContract, EveryFieldSurvivesSaveAndLoad) {
    Checkpoint checkpoint = make_checkpoint("thread-1", "cp-2", 7);
    // Member order is not sorted, nested values, unicode, numbers of every kind.
    checkpoint.channel_values = json::parse(
        R"({"zeta": {"b": 1, "a": [true, null, 2.5, -3]}, "messages": ["héllo", "日本"], "big": 18446744073709551615,
            "empty": {}, "nothing": null})");
    checkpoint.channel_versions = json::parse(R"({"zeta": 3, "messages": "v.7"})");
    checkpoint.parent_id = "cp-1";
    checkpoint.current_node = "review";
    checkpoint.next_nodes = {"b", "a", "b"};
    checkpoint.interrupt_phase = CheckpointPhase::NodeInterrupt;
    checkpoint.barrier_state = {{"join", {"left", "right"}}, {"gate", {}}};
    checkpoint.metadata = json::parse(R"({"source": "loop", "writes": {"review": {"ok": false}}})");
    checkpoint.schema_version = 4294967295u;
    store_->save(checkpoint);

    const auto latest = store_->load_latest("thread-1");
    ASSERT_TRUE(latest.has_value());
    expect_same(*latest, checkpoint);
    const auto by_id = store_->load_by_id("cp-2");
    ASSERT_TRUE(by_id.has_value());
    expect_same(*by_id, checkpoint);
}

TEST_P(CheckpointStoreContract, ChannelValuesThatAreNotAMapRoundTrip) {
    for (const json& values : {json(), json::array({1, "two"}), json("text")}) {
        store_->save(make_checkpoint("odd", "cp-" + values.dump(), 0, values));
        const auto loaded = store_->load_by_id("cp-" + values.dump());
        ASSERT_TRUE(loaded.has_value());
        EXPECT_EQ(loaded->channel_values.dump(), values.dump());
    }
}

TEST_P(CheckpointStoreContract, ListsNewestFirstWithinTheLimit) {
    for (int step = 1; step <= 3; ++step) store_->save(make_checkpoint("t", "cp-" + std::to_string(step), step));
    store_->save(make_checkpoint("other", "cp-x", 9));

    EXPECT_EQ(ids_of(store_->list("t", 100)), (std::vector<std::string>{"cp-3", "cp-2", "cp-1"}));
    EXPECT_EQ(ids_of(store_->list("t", 2)), (std::vector<std::string>{"cp-3", "cp-2"}));
    EXPECT_TRUE(store_->list("t", 0).empty());
    EXPECT_TRUE(store_->list("nobody", 10).empty());
    EXPECT_THROW(store_->list("t", -1), std::invalid_argument);
    EXPECT_EQ(store_->load_latest("t")->id, "cp-3");
    EXPECT_FALSE(store_->load_latest("nobody").has_value());
    EXPECT_FALSE(store_->load_by_id("cp-404").has_value());
    EXPECT_THROW(store_->save(make_checkpoint("t", "", 4)), std::invalid_argument);

    // Saving an existing checkpoint again replaces its content and keeps its place.
    Checkpoint updated = make_checkpoint("t", "cp-1", 1);
    updated.metadata = {{"edited", true}};
    store_->save(updated);
    EXPECT_EQ(ids_of(store_->list("t", 100)), (std::vector<std::string>{"cp-3", "cp-2", "cp-1"}));
    EXPECT_EQ(store_->load_by_id("cp-1")->metadata, updated.metadata);
}

TEST_P(CheckpointStoreContract, PendingWritesKeepArrivalOrderPerCheckpoint) {
    const auto write = [](const std::string& task, int n) {
        PendingWrite pending;
        pending.task_id = task;
        pending.task_path = "~__pregel_pull, " + task;
        pending.node_name = "node-" + task;
        pending.writes = json::array({json::array({"channel", n})});
        pending.command = n == 2 ? json{{"goto", "end"}} : json();
        pending.sends = json::array();
        pending.step = n;
        pending.timestamp = 1000 + n;
        return pending;
    };
    store_->put_writes("t", "cp-1", write("b", 1));
    store_->put_writes("t", "cp-1", write("a", 2));
    store_->put_writes("t", "cp-1", write("b", 3));
    store_->put_writes("t", "cp-2", write("c", 4));

    const std::vector<PendingWrite> writes = store_->get_writes("t", "cp-1");
    ASSERT_EQ(writes.size(), 3u);
    for (std::size_t i = 0; i < writes.size(); ++i) {
        const PendingWrite expected = write(i == 1 ? "a" : "b", static_cast<int>(i) + 1);
        EXPECT_EQ(writes[i].task_id, expected.task_id);
        EXPECT_EQ(writes[i].task_path, expected.task_path);
        EXPECT_EQ(writes[i].node_name, expected.node_name);
        EXPECT_EQ(writes[i].writes, expected.writes);
        EXPECT_EQ(writes[i].command, expected.command);
        EXPECT_EQ(writes[i].sends, expected.sends);
        EXPECT_EQ(writes[i].step, expected.step);
        EXPECT_EQ(writes[i].timestamp, expected.timestamp);
    }
    EXPECT_TRUE(store_->get_writes("t", "cp-404").empty());

    store_->clear_writes("t", "cp-1");
    EXPECT_TRUE(store_->get_writes("t", "cp-1").empty());
    EXPECT_EQ(store_->get_writes("t", "cp-2").size(), 1u);
}

// A value is bounded where it enters the engine; one built here past what a
// store reads back is refused at the write, and nothing of it is stored.
TEST_P(CheckpointStoreContract, RecordsDeeperThanTheReaderTakesAreRefusedAtTheWrite) {
    json value = 0;
    for (int level = 0; level < 2100; ++level) value = json::array({std::move(value)});
    EXPECT_THROW(store_->save(make_checkpoint("t", "cp-1", 0, json{{"v", value}})), std::invalid_argument);
    EXPECT_FALSE(store_->load_latest("t").has_value());

    PendingWrite pending;
    pending.task_id = "task";
    pending.task_path = "0/0";
    pending.node_name = "node";
    pending.writes = json::array({json{{"channel", "v"}, {"value", value}}});
    pending.sends = json::array();
    EXPECT_THROW(store_->put_writes("t", "cp-1", pending), std::invalid_argument);
    EXPECT_TRUE(store_->get_writes("t", "cp-1").empty());
}

TEST_P(CheckpointStoreContract, DeleteThreadRemovesOnlyThatThread) {
    store_->save(make_checkpoint("gone", "g-1", 1, {{"x", "only in gone"}}));
    store_->save(make_checkpoint("kept", "k-1", 1, {{"x", "only in kept"}}));
    store_->put_writes("gone", "g-1", PendingWrite{});
    store_->put_writes("kept", "k-1", PendingWrite{});
    EXPECT_EQ(blobs(), 2u);

    store_->delete_thread("gone");
    EXPECT_TRUE(store_->list("gone", 10).empty());
    EXPECT_FALSE(store_->load_by_id("g-1").has_value());
    EXPECT_TRUE(store_->get_writes("gone", "g-1").empty());
    EXPECT_EQ(blobs(), 1u);
    EXPECT_EQ(store_->load_latest("kept")->channel_values, json({{"x", "only in kept"}}));
    EXPECT_EQ(store_->get_writes("kept", "k-1").size(), 1u);
    store_->delete_thread("never-existed");
}

TEST_P(CheckpointStoreContract, UnchangedChannelValuesAreStoredOnce) {
    const json large = json{{"history", std::vector<std::string>(200, "a long line of conversation")}};
    Checkpoint first = make_checkpoint("t", "cp-1", 1, {{"doc", large}, {"counter", 1}});
    first.channel_versions = {{"doc", 1}, {"counter", 1}};
    store_->save(first);
    EXPECT_EQ(blobs(), 2u);

    Checkpoint second = make_checkpoint("t", "cp-2", 2, {{"doc", large}, {"counter", 2}});
    second.channel_versions = {{"doc", 1}, {"counter", 2}};
    store_->save(second);
    EXPECT_EQ(blobs(), 3u);  // only the new counter value

    // A value is addressed by its content, so a version number reused for a
    // different value (a fork replaying a step) never returns the wrong value.
    Checkpoint fork = make_checkpoint("t", "cp-fork", 2, {{"doc", large}, {"counter", 99}});
    fork.channel_versions = {{"doc", 1}, {"counter", 2}};
    store_->save(fork);
    EXPECT_EQ(store_->load_by_id("cp-2")->channel_values["counter"], 2);
    EXPECT_EQ(store_->load_by_id("cp-fork")->channel_values["counter"], 99);
    EXPECT_EQ(store_->load_by_id("cp-1")->channel_values["doc"], large);

    store_->delete_thread("t");
    EXPECT_EQ(blobs(), 0u);
}

// A run's saves: each returns where it stored every value, and the next one
// hands back those addresses for the values that did not change.
TEST_P(CheckpointStoreContract, ARunsSaveRefersToTheValuesItsPreviousSaveStored) {
    const json large = json{{"history", std::vector<std::string>(200, "a long line of conversation")}};
    const std::vector<std::string> stored = store_->save_in_run(make_checkpoint("t", "cp-1", 1, {{"doc", large}, {"n", 1}}));
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].rfind("sha256:", 0), 0u);
    EXPECT_EQ(blobs(), 2u);

    const Checkpoint second = make_checkpoint("t", "cp-2", 2, {{"doc", large}, {"n", 2}});
    const std::vector<std::string> again = store_->save_in_run(second, {{stored[0], ""}, {}});
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0], stored[0]);
    EXPECT_EQ(blobs(), 3u);  // only the new counter value
    expect_same(*store_->load_latest("t"), second);
    expect_same(*store_->load_by_id("cp-1"), make_checkpoint("t", "cp-1", 1, {{"doc", large}, {"n", 1}}));
}

// An address a run hands back may not hold its value for the checkpoint being
// saved: the store then stores the value again, and the checkpoint is whole.
TEST_P(CheckpointStoreContract, AValueNotThereForTheSaveIsStoredAgain) {
    struct Stale {
        const char* name;
        const char* thread;      // where the next save goes
        bool delete_first;       // the first save's thread is deleted before the next save
        const char* address;     // handed back for the unchanged value; "" for the one the first save returned
    };
    const Stale cases[] = {
        {"the thread was deleted between the saves", "t1", true, ""},
        {"an address another thread stored (a fork)", "u2", false, ""},
        {"an address never stored", "t3", false,
         "sha256:0000000000000000000000000000000000000000000000000000000000000000"},
    };
    const json large = json{{"history", std::vector<std::string>(200, "a long line of conversation")}};
    int n = 0;
    for (const Stale& stale : cases) {
        SCOPED_TRACE(stale.name);
        const std::string first_thread = "t" + std::to_string(++n);
        const std::vector<std::string> stored =
            store_->save_in_run(make_checkpoint(first_thread, "cp-a" + std::to_string(n), 1, {{"doc", large}, {"n", 1}}));
        ASSERT_EQ(stored.size(), 2u);
        if (stale.delete_first) store_->delete_thread(first_thread);
        const Checkpoint next = make_checkpoint(stale.thread, "cp-b" + std::to_string(n), 2, {{"doc", large}, {"n", 2}});
        const std::string address = *stale.address ? stale.address : stored[0];
        const std::vector<std::string> again = store_->save_in_run(next, {{address, ""}, {}});
        EXPECT_EQ(again, store_->save_in_run(make_checkpoint("probe", "cp-probe", 0, next.channel_values)));
        // The value lives on in the next save's own thread, whatever happens to the first one.
        if (first_thread != stale.thread) store_->delete_thread(first_thread);
        const auto latest = store_->load_latest(stale.thread);
        ASSERT_TRUE(latest.has_value());
        expect_same(*latest, next);
        store_->delete_thread("probe");
    }
}

// A run's load shares its lists with the store instead of copying them, and
// the run's save hands them back with the elements it added: only those are
// stored; every other read returns the lists whole.
TEST_P(CheckpointStoreContract, ARunsLoadLendsItsListsAndItsSaveStoresWhatItAdded) {
    store_->save_in_run(make_checkpoint("t", "cp-1", 1, {{"log", json::array({1, 2})}, {"n", 1}}), {{}, {2, -1}});
    const std::shared_ptr<checkpoint::ThreadClaim> claim = store_->claim_thread("t");
    const std::optional<Checkpoint> loaded = store_->load_latest_claimed(*claim);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->channel_values.dump(), R"({"log":null,"n":1})");  // the list's place, kept
    ASSERT_EQ(loaded->lent_lists.size(), 1u);
    checkpoint::SharedList log = loaded->lent_lists[0].second;
    EXPECT_EQ(log.whole(), json::array({1, 2}));

    log.append(json::array({3}));
    Checkpoint second = make_checkpoint("t", "cp-2", 2, {{"log", nullptr}, {"n", 2}});
    second.parent_id = "cp-1";
    second.lent_lists = {{"log", log}};
    const std::uint64_t before = blobs();
    store_->save_in_run(second, {{}, {1, -1}}, claim.get());
    EXPECT_EQ(blobs(), before + 2);  // one segment of one element, and the new counter
    EXPECT_EQ(store_->load_latest("t")->channel_values.dump(), R"({"log":[1,2,3],"n":2})");
    EXPECT_EQ(store_->load_by_id("cp-1")->channel_values.dump(), R"({"log":[1,2],"n":1})");
    EXPECT_TRUE(store_->load_latest("t")->lent_lists.empty());

    // Saved directly, a checkpoint that carries lent lists is stored whole.
    Checkpoint direct = make_checkpoint("u", "cp-u", 1, {{"log", nullptr}});
    direct.lent_lists = {{"log", log}};
    store_->save(direct);
    EXPECT_EQ(store_->load_latest("u")->channel_values.dump(), R"({"log":[1,2,3]})");
}

// A reader of the latest state (get_state) is lent its lists as a run is,
// without claiming the thread: it reads while a run holds the thread.
TEST_P(CheckpointStoreContract, AReaderIsLentTheLatestListsWhileARunHoldsTheThread) {
    store_->save_in_run(make_checkpoint("t", "cp-1", 1, {{"log", json::array({1, 2})}, {"n", 1}}), {{}, {2, -1}});
    const std::shared_ptr<checkpoint::ThreadClaim> claim = store_->claim_thread("t");
    store_->take_claim(*claim);
    const std::optional<Checkpoint> read = store_->load_latest_lent("t");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->id, "cp-1");
    EXPECT_EQ(read->channel_values.dump(), R"({"log":null,"n":1})");  // the list's place, kept
    ASSERT_EQ(read->lent_lists.size(), 1u);
    EXPECT_EQ(read->lent_lists[0].first, "log");
    EXPECT_EQ(read->lent_lists[0].second.whole(), json::array({1, 2}));
    EXPECT_FALSE(store_->load_latest_lent("nobody").has_value());
}

TEST_P(CheckpointStoreContract, HostileTextIsStoredVerbatim) {
    const std::vector<std::string> hostile = {
        "'; DROP TABLE tovaline_checkpoints; --",
        "\"quoted\" \\ back\\slash ; semi;colon",
        "$1 ? ?1 :name %s {}",
        "ünïcödé ✓ 🎉",
    };
    for (const std::string& text : hostile) {
        Checkpoint checkpoint = make_checkpoint(text, text + "#id", 1, {{text, text}});
        checkpoint.parent_id = text + "#parent";
        checkpoint.current_node = text;
        checkpoint.next_nodes = {text};
        checkpoint.metadata = {{text, text}};
        store_->save(checkpoint);
        PendingWrite write;
        write.task_id = text;
        write.task_path = text;
        store_->put_writes(text, text + "#id", write);

        const auto loaded = store_->load_by_id(text + "#id");
        ASSERT_TRUE(loaded.has_value()) << text;
        expect_same(*loaded, checkpoint);
        const auto writes = store_->get_writes(text, text + "#id");
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].task_id, text);
        EXPECT_EQ(writes[0].task_path, text);
    }
    for (const std::string& text : hostile) EXPECT_EQ(store_->list(text, 10).size(), 1u) << text;
}

TEST_P(CheckpointStoreContract, ConcurrentWritersLoseNothing) {
    constexpr int kThreads = 6;
    constexpr int kSaves = 15;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([this, t] {
            // Half the writers share the fixture's store, half open their own
            // (a connection or pool of their own, as another process would).
            auto store = (t % 2 == 0 || !backend_->shared_between_processes()) ? store_ : backend_->open();
            const std::string thread_id = "writer-" + std::to_string(t);
            for (int i = 0; i < kSaves; ++i) {
                store->save(make_checkpoint(thread_id, thread_id + "-" + std::to_string(i), i, {{"i", i}}));
                PendingWrite write;
                write.task_id = std::to_string(i);
                store->put_writes(thread_id, "shared-parent", write);
            }
        });
    }
    for (std::thread& writer : writers) writer.join();

    for (int t = 0; t < kThreads; ++t) {
        const std::string thread_id = "writer-" + std::to_string(t);
        const auto checkpoints = store_->list(thread_id, 1000);
        ASSERT_EQ(checkpoints.size(), static_cast<std::size_t>(kSaves)) << thread_id;
        for (int i = 0; i < kSaves; ++i) {
            EXPECT_EQ(checkpoints[static_cast<std::size_t>(kSaves - 1 - i)].channel_values["i"], i);
        }
        EXPECT_EQ(store_->get_writes(thread_id, "shared-parent").size(), static_cast<std::size_t>(kSaves));
    }
}

using DurableCheckpointStore = CheckpointStoreContract;

// A writer killed at an arbitrary instant leaves only whole checkpoints: each
// one listed loads with every channel value it was saved with.
TEST_P(DurableCheckpointStore, KilledWriterLeavesOnlyWholeCheckpoints) {
    store_.reset();
    ASSERT_TRUE(kill_writer_mid_write([this](const std::function<void()>& enough) {
        auto store = backend_->open();
        for (int i = 0;; ++i) {
            json values = json::object();
            for (int channel = 0; channel < 8; ++channel) values["c" + std::to_string(channel)] = i * 10 + channel;
            store->save(make_checkpoint("crash", "cp-" + std::to_string(i), i, values));
            if (i == 20) enough();  // at least 21 saves are committed
        }
    }));

    store_ = backend_->open();
    const auto checkpoints = store_->list("crash", 100000);
    ASSERT_GE(checkpoints.size(), 21u);
    for (const Checkpoint& checkpoint : checkpoints) {
        ASSERT_EQ(checkpoint.channel_values.size(), 8u) << checkpoint.id;
        for (int channel = 0; channel < 8; ++channel) {
            EXPECT_EQ(checkpoint.channel_values["c" + std::to_string(channel)], checkpoint.step * 10 + channel);
        }
    }
    EXPECT_EQ(store_->load_latest("crash")->id, checkpoints.front().id);
    store_->save(make_checkpoint("crash", "after", 1'000'000));  // and the store still takes writes
    EXPECT_EQ(store_->load_latest("crash")->id, "after");
}

}  // namespace
}  // namespace tovaline::testing
