// The block a thread keeps for its next run's loop: reused on that thread
// only, and never while a handle to the object it held is kept.

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "../src/graph/thread_spare_block.hpp"
#include "graph/test_nodes.hpp"
#include "tovaline/graph/engine.hpp"

using namespace tovaline;
using namespace tovaline::graph;
using tovaline::json;

namespace {

// A type of its own per test, so that no test finds a block another one left.
template <int Test>
struct Block {
    char bytes[2048];
};

bool same_object(const std::weak_ptr<const void>& a, const std::weak_ptr<const void>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

TEST(ThreadSpareBlock, TheBlockReleasedLastIsTheNextOneMadeOnTheThread) {
    ThreadSpareAllocator<Block<1>> blocks;
    Block<1>* first = blocks.allocate(1);
    Block<1>* second = blocks.allocate(1);
    blocks.deallocate(first, 1);
    blocks.deallocate(second, 1);  // one is kept already: freed
    EXPECT_EQ(blocks.allocate(1), first);
    Block<1>* fresh = blocks.allocate(1);
    EXPECT_NE(fresh, first);
    blocks.deallocate(fresh, 1);
}

TEST(ThreadSpareBlock, AThreadNeverTakesTheBlockAnotherOneKeeps) {
    ThreadSpareAllocator<Block<2>> blocks;
    Block<2>* kept_here = blocks.allocate(1);
    blocks.deallocate(kept_here, 1);
    Block<2>* made_there = nullptr;
    std::thread([&] {
        made_there = blocks.allocate(1);
        blocks.deallocate(made_there, 1);  // kept there, and freed as that thread ends
    }).join();
    EXPECT_NE(made_there, kept_here);
    EXPECT_EQ(blocks.allocate(1), kept_here);
    blocks.deallocate(kept_here, 1);
}

TEST(ThreadSpareBlock, AWeakHandleKeptPastItsObjectKeepsItsBlockFromTheNext) {
    ThreadSpareAllocator<Block<3>> blocks;
    std::weak_ptr<const void> kept = std::allocate_shared<Block<3>>(blocks);
    ASSERT_TRUE(kept.expired());
    std::shared_ptr<const void> next = std::allocate_shared<Block<3>>(blocks);
    EXPECT_FALSE(same_object(kept, next));
    EXPECT_TRUE(kept.expired());
}

// A node may keep its run's handle (RunContext::Services::run) past the run:
// no later run on the thread is ever reached through it.
TEST(ThreadSpareBlock, ARunsHandleKeptByANodeNeverReachesALaterRun) {
    std::vector<std::weak_ptr<const void>> handles;
    test_nodes::register_lambda_type("keeps_its_run", [&](const std::string&, const NodeInput& in) {
        handles.push_back(in.ctx->services.run);
        return NodeResult{};
    });
    auto engine = GraphEngine::compile(json::parse(R"({
      "channels": {"n": {}},
      "nodes": {"a": {"type": "keeps_its_run"}},
      "edges": [{"from": "__start__", "to": "a"}]})"),
                                       NodeContext{});
    for (int run = 0; run < 3; ++run) {
        RunRequest request;
        request.config.thread_id = "t";
        engine->run(request);
    }
    ASSERT_EQ(handles.size(), 3u);
    for (std::size_t i = 0; i < handles.size(); ++i) {
        EXPECT_TRUE(handles[i].expired());
        for (std::size_t j = i + 1; j < handles.size(); ++j) EXPECT_FALSE(same_object(handles[i], handles[j]));
    }
}
