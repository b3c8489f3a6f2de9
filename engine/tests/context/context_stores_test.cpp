/*
 * Concurrency and assembly checks for the context stores. Several writers append to one feed and
 * retry after every Conflict until each has appended its quota; chain() then hydrates the whole
 * feed and checks that it forms one unbroken chain. The in-memory store runs four writers on one
 * object, and the SQLite store spreads them over two connections to the same file. A last test
 * checks how the turn assembler refuses a request above its token budget.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.hpp"
#include "tovaline/context/errors.hpp"
#include "tovaline/context/in_memory_context_store.hpp"
#include "tovaline/context/sqlite_context_store.hpp"
#include "tovaline/context/turn_assembler.hpp"

using namespace tovaline;
using namespace tovaline::context;

namespace {

RuntimeHistoryRecord next_record(const ContextStoreHead& head, const std::string& feed_id, const std::string& text) {
    RuntimeHistoryRecordData data;
    data.feed_id = feed_id;
    data.sequence = head.sequence + 1;
    // Using the text as message id makes each record distinct per writer and index.
    data.message_id = text;
    data.message.role = "user";
    data.message.content = text;
    data.predecessor_id = head.record_id;
    return RuntimeHistoryRecord::create(std::move(data));
}

// Writers that each append `per_writer` records to one feed, re-reading the head
// after every Conflict, spread over the given stores (one connection each).
void append_concurrently(const std::vector<ContextStore*>& stores, int writers, int per_writer) {
    const ContextStoreFeed feed{"owner", "feed"};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            // Writers are assigned round-robin. With two stores, writers 0 and 2 use the first
            // connection and writers 1 and 3 use the second.
            ContextStore& store = *stores[static_cast<std::size_t>(w) % stores.size()];
            for (int i = 0; i < per_writer;) {
                const ContextStoreHead head = store.history_head(feed);
                const auto record = next_record(head, feed.feed_id, std::to_string(w) + "-" + std::to_string(i));
                // The index advances only on Appended, so a Conflict simply rereads the head and
                // tries again.
                if (store.append_history(feed, record, head.record_id) == ContextStoreAppendResult::Appended) ++i;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
}

// The feed's records, checked to form one chain.
std::vector<RuntimeHistoryRecord> chain(ContextStore& store) {
    const ContextStoreFeed feed{"owner", "feed"};
    const ContextStoreHead head = store.history_head(feed);
    // The range starts at 1, so this expects a non-empty feed. On an empty feed it would ask for
    // 1..0, which the store refuses.
    std::string text = store.hydrate_history(store.snapshot_history(feed, 1, head.sequence));
    std::vector<RuntimeHistoryRecord> records;
    std::optional<std::string> previous;
    for (std::size_t start = 0; start < text.size();) {
        // Each hydrated record ends in a newline, so every search finds one and the loop stops
        // right after the last record.
        const std::size_t end = text.find('\n', start);
        records.push_back(RuntimeHistoryRecord::parse(std::string_view(text).substr(start, end - start)));
        // A record's sequence must equal its 1-based position, and its predecessor must be the
        // record read just before it.
        EXPECT_EQ(records.back().sequence(), records.size());
        EXPECT_EQ(records.back().predecessor_id(), previous);
        previous = records.back().id();
        start = end + 1;
    }
    return records;
}

}  // namespace

TEST(ContextStores, ConcurrentWritersLeaveOneChainInMemory) {
    InMemoryContextStore store;
    append_concurrently({&store}, 4, 50);
    // 4 writers × 50 records each = 200 records in the chain.
    EXPECT_EQ(chain(store).size(), 200U);
}

TEST(ContextStores, ConcurrentWritersOnTwoConnectionsLeaveOneChainInSQLite) {
    tovaline::testing::TempDir dir;
    const std::string path = (dir.path() / "context.db").string();
    SQLiteContextStore first(path);
    SQLiteContextStore second(path);
    append_concurrently({&first, &second}, 4, 25);
    // 4 × 25 = 100, and both connections must read back the same full chain.
    EXPECT_EQ(chain(first).size(), 100U);
    EXPECT_EQ(chain(second).size(), 100U);
}

TEST(TurnAssembler, BudgetBlockedIsARuntimeErrorNamingBothNumbers) {
    InMemoryContextStore store;
    ContextEpochData epoch_data;
    epoch_data.feed_id = "feed";
    // The digest of the empty 0..0 window of a feed that has no records.
    epoch_data.raw_window_digest = store.snapshot_history({"owner", "feed"}, 0, 0).digest;
    const ContextEpoch epoch = ContextEpoch::create(epoch_data);
    CompletionRequest request;
    model::ChatMessage message;
    message.role = "user";
    message.content = std::string(40, 'x');
    request.params.messages.push_back(message);
    const std::uint64_t needed = RuntimeTurnAssembler::estimate_input_tokens(request.params);
    // A budget one token below the estimate must block the request.
    const RuntimeTurnAssembler assembler(store, {}, needed - 1);
    try {
        (void)assembler.assemble("owner", epoch, request);
        FAIL() << "assembled over budget";
    } catch (const ContextBudgetBlocked& blocked) {
        // Binding as runtime_error shows that ContextBudgetBlocked can be caught as one.
        const std::runtime_error& as_runtime_error = blocked;
        EXPECT_NE(std::string(as_runtime_error.what()).find("needs " + std::to_string(needed) +
                                                            " input tokens, above the budget of " +
                                                            std::to_string(needed - 1)),
                  std::string::npos);
    }
    // A budget equal to the estimate is enough. The assembled request keeps the caller's stream
    // flag.
    const RuntimeTurnAssembler roomy(store, {}, needed);
    request.stream = true;
    const AssembledTurn turn = roomy.assemble("owner", epoch, request);
    EXPECT_TRUE(turn.request.stream);
    EXPECT_EQ(turn.receipt.estimated_input_tokens(), needed);
}
