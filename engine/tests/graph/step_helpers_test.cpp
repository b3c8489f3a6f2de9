// How helper threads join and leave the tasks of a step when the engine has
// workers: they stay away from tasks that would only queue for the shared
// (interpreter) lock, and come back once the step stalls on something else.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "graph/test_nodes.hpp"
#include "tovaline/core/shared_lock_probe.hpp"
#include "tovaline/graph/engine.hpp"

using namespace tovaline;
using namespace tovaline::graph;
using tovaline::json;

namespace {

// What the probe reports: whether someone waits for the shared lock.
std::atomic<bool> lock_wanted{false};

// Installs a probe the test drives, as the binding installs one for the interpreter lock.
class DrivenProbe {
public:
    DrivenProbe() {
        lock_wanted = false;
        core::set_shared_lock_probe([]() noexcept { return lock_wanted.load(); });
    }
    ~DrivenProbe() { core::set_shared_lock_probe(nullptr); }
};

// Tasks that wait, with a bound, until `count` of them run at once.
class Overlap {
public:
    explicit Overlap(int count) : count_(count) {}

    // True once `count` tasks are inside; false when that did not happen in time.
    bool enter() {
        std::unique_lock lock(mutex_);
        if (++inside_ >= count_) changed_.notify_all();
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return inside_ >= count_; });
    }

private:
    const int count_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int inside_ = 0;
};

struct TaskRecord {
    std::thread::id thread;
    bool lock_wanted_at_start;
};

}  // namespace

TEST(StepHelpers, LeaveTasksThatWouldQueueForTheSharedLockAndComeBackOnAStall) {
    DrivenProbe probe;
    Overlap first_pair(2);   // tasks 0 and 1: a helper joins the step that stalls
    Overlap second_pair(2);  // tasks 2 and 3: a helper joins again after the lock is free
    std::atomic<int> started{0};
    std::mutex records_mutex;
    std::vector<TaskRecord> records;
    std::vector<bool> overlapped;

    test_nodes::register_lambda_type("fan_out_items", [](const std::string&, const NodeInput& in) {
        NodeResult r;
        for (const auto& item : in.state->value("items")) r.sends.push_back(Send{"worker", json{{"item", item}}, ""});
        return r;
    });
    test_nodes::register_lambda_type("helper_probe_worker", [&](const std::string&, const NodeInput&) {
        const int n = started++;
        const bool wanted = lock_wanted.load();
        bool met = true;
        if (n < 2) {
            met = first_pair.enter();
            // Both tasks of the pair now hold the lock in the story the probe tells: the
            // helper that ran one must leave the step's next tasks to the run's thread.
            lock_wanted = true;
        } else if (n == 2) {
            // Started while the lock is wanted: nothing joins beside it. A helper that
            // kept taking tasks would start task 3 now, on its own thread.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            lock_wanted = false;
            met = second_pair.enter();
        } else if (n == 3) {
            met = second_pair.enter();
        }
        std::lock_guard lock(records_mutex);
        records.push_back({std::this_thread::get_id(), wanted});
        overlapped.push_back(met);
        return NodeResult{};
    });
    auto engine = GraphEngine::compile(json::parse(R"({
      "channels": {"items": {"default": [1, 2, 3, 4, 5, 6]}},
      "nodes": {"fan": {"type": "fan_out_items"}, "worker": {"type": "helper_probe_worker"}},
      "edges": [{"from": "__start__", "to": "fan"}]})"),
                                       NodeContext{});
    engine->set_worker_count(2);
    RunConfig config;
    config.thread_id = "helpers";
    engine->run({config});

    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(overlapped, std::vector<bool>(6, true)) << "a helper joined neither stalled pair of tasks";
    int started_while_wanted = 0;
    for (const TaskRecord& record : records) {
        if (!record.lock_wanted_at_start) continue;
        ++started_while_wanted;
        EXPECT_EQ(record.thread, std::this_thread::get_id()) << "a helper took a task while the lock was wanted";
    }
    EXPECT_GE(started_while_wanted, 1);
}
