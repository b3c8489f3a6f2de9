// Many concurrent runs of native nodes for a while, with 2 and 8 workers:
// fan-outs, Sends, nested subgraphs inside helper-thread tasks, pauses and
// resumes, retries, the node cache, and cancellations, deadlines and budget
// stops fired at random moments. Every run's output is checked. The choices
// are seeded; the timing is not, which is the point.
//
// TOVALINE_STRESS_RUNS sets the runs per thread (default: a few seconds'
// worth); TOVALINE_STRESS_SEED the seed. docs/building.md says how to run it
// for long.

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "graph/test_nodes.hpp"
#include "tovaline/checkpoint/in_memory_checkpoint_store.hpp"
#include "tovaline/graph/engine.hpp"
#include "tovaline/graph/errors.hpp"

using namespace tovaline;
using namespace tovaline::graph;
using tovaline::json;
using test_nodes::register_lambda_type;
using test_nodes::write;

namespace {

using Clock = std::chrono::steady_clock;

// Returns `fallback` when the variable is unset or empty; otherwise the text goes through
// `strtoull`, which gives 0 for text that does not start with a digit, so "abc" means 0 runs
// rather than the default.
std::uint64_t setting(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

// Each thread, whether a run's own or a helper, gets its own generator seeded from
// `random_device`, so node delays and failures do not follow TOVALINE_STRESS_SEED and no two
// threads share generator state.
thread_local std::minstd_rand node_random{std::random_device{}()};

// A node that waits on its executor's timer for up to `max_us`: the thread
// serves the step's other tasks meanwhile, and helpers may join.
class WaitingNode : public GraphNode {
public:
    // `max_us_` must be positive: it is the modulus for the delay.
    WaitingNode(std::string name, int max_us) : name_(std::move(name)), max_us_(max_us) {}
    asio::awaitable<NodeResult> run(NodeInput input) override {
        // The timer lives on the coroutine's executor, so while it waits the thread can take the
        // step's other tasks.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // Delay is drawn in [0, max_us), e.g. 0 to 299 microseconds for `stress_wait`.
        timer.expires_after(std::chrono::microseconds(node_random() % max_us_));
        co_await timer.async_wait(asio::use_awaitable);
        NodeResult result;
        // Reads the `item` that its Send carried and writes it doubled, so item 3 gives 6 on
        // `out`.
        result.writes.push_back(write("out", input.state->value("item").get<int>() * 2));
        co_return result;
    }
    std::string get_name() override { return name_; }

private:
    std::string name_;
    int max_us_;
};

// Types are registered by name into the factory singleton before each compile, and the graphs
// below refer to them by these names.
void register_types() {
    register_lambda_type("stress_log", [](const std::string& name, const NodeInput&) {
        NodeResult r;
        r.writes.push_back(write("log", name));
        return r;
    });
    // Blocks its thread for a moment, so helper threads take the step's other tasks.
    register_lambda_type("stress_busy", [](const std::string& name, const NodeInput&) {
        // Sleeps 0 to 199 microseconds, blocking the thread rather than yielding.
        std::this_thread::sleep_for(std::chrono::microseconds(node_random() % 200));
        NodeResult r;
        r.writes.push_back(write("log", name));
        return r;
    });
    register_lambda_type("stress_fan", [](const std::string&, const NodeInput& in) {
        NodeResult r;
        // One Send to `work` per entry of `items`, each with its own `item`; the default six items
        // give six tasks in one step.
        for (const auto& item : in.state->value("items")) r.sends.push_back(Send{"work", json{{"item", item}}, ""});
        return r;
    });
    // Fails about one attempt in three: its retries see it through.
    register_lambda_type("stress_flaky", [](const std::string&, const NodeInput& in) {
        // With 40 retries and no delay, a task runs out of attempts only if 41 tries in a row hit
        // a draw divisible by 3.
        if (node_random() % 3 == 0) throw std::runtime_error("flaky");
        NodeResult r;
        r.writes.push_back(write("out", in.state->value("item").get<int>() * 2));
        return r;
    });
    register_lambda_type("stress_ask", [](const std::string&, const NodeInput& in) {
        // The first run has no resume value and pauses with "which?"; the resumed run logs the
        // value it was given, "yes" in the driver.
        if (!in.ctx->resume.value) throw NodeInterrupt("which?", json(1));
        NodeResult r;
        r.writes.push_back(write("log", *in.ctx->resume.value));
        return r;
    });
    NodeFactory::instance().register_type("stress_wait", [](const std::string& name, const json&, const NodeContext&) {
        // Built directly through the factory because the node must suspend on a timer, which a
        // lambda node run in place cannot do.
        return std::make_unique<WaitingNode>(name, 300);
    });
}

// start -> a, b, c -> j
constexpr const char* kFanOut = R"({
  "channels": {"log": {"reducer": "append", "default": []}},
  "nodes": {"a": {"type": "stress_busy"}, "b": {"type": "stress_busy"}, "c": {"type": "stress_log"},
            "j": {"type": "stress_log"}},
  "edges": [{"from": "__start__", "to": "a"}, {"from": "__start__", "to": "b"}, {"from": "__start__", "to": "c"},
            {"from": "a", "to": "j"}, {"from": "b", "to": "j"}, {"from": "c", "to": "j"}]})";

// One Send per item to a node given by `work`.
std::string sends(const char* work) {
    // Splices `work` into the node's type field, e.g. `sends("stress_flaky")` gives a `work` node
    // of type `stress_flaky`.
    return std::string(R"({
      "channels": {"items": {"default": [1, 2, 3, 4, 5, 6]}, "item": {}, "out": {"reducer": "append", "default": []}},
      "nodes": {"fan": {"type": "stress_fan"}, "work": {"type": ")") +
           work + R"("}},
      "edges": [{"from": "__start__", "to": "fan"}]})";
}

// Sends to a subgraph whose nested run sends again, to waiting workers.
std::string nested() {
    // The inner graph keeps its own six default items while the outer sends four; the driver
    // compares against a one-worker run instead of a hand-written value.
    return R"({
      "channels": {"items": {"default": [1, 2, 3, 4]}, "item": {}, "out": {"reducer": "append", "default": []}},
      "nodes": {"fan": {"type": "stress_fan"}, "work": {"type": "subgraph", "config": {"graph": )" +
           sends("stress_wait") + R"(}}},
      "edges": [{"from": "__start__", "to": "fan"}]})";
}

// start -> a, q (pauses) -> j
constexpr const char* kAsking = R"({
  "channels": {"log": {"reducer": "append", "default": []}},
  "nodes": {"a": {"type": "stress_busy"}, "q": {"type": "stress_ask"}, "j": {"type": "stress_log"}},
  "edges": [{"from": "__start__", "to": "a"}, {"from": "__start__", "to": "q"},
            {"from": "a", "to": "j"}, {"from": "q", "to": "j"}]})";

// Cancels tokens at their due times, from one thread.
class Canceller {
public:
    // `thread_` is the last member declared, so the mutex, condition, map and flag are built
    // before `serve` starts using them.
    Canceller() : thread_([this] { serve(); }) {}
    // Stops the thread and joins it; tokens still waiting in `due_` are dropped without being
    // cancelled.
    ~Canceller() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_one();
        thread_.join();
    }

    // A multimap keeps several tokens due at the same instant.
    void cancel_at(Clock::time_point due, std::shared_ptr<core::CancelToken> token) {
        {
            std::lock_guard lock(mutex_);
            due_.emplace(due, std::move(token));
        }
        changed_.notify_one();
    }

private:
    // After every wait the loop re-checks from the start, so a spurious wake or a newly added
    // earlier entry is handled by looking at the earliest entry again.
    void serve() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (due_.empty()) {
                changed_.wait(lock);
                continue;
            }
            auto first = due_.begin();
            if (Clock::now() < first->first) {
                changed_.wait_until(lock, first->first);
                continue;
            }
            // The token is moved out before the entry is erased, and the lock is released around
            // `cancel` so callers of `cancel_at` are not held up by it.
            auto token = std::move(first->second);
            due_.erase(first);
            lock.unlock();
            token->cancel();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    // Ordered by due time, so `begin()` is always the next token to cancel.
    std::multimap<Clock::time_point, std::shared_ptr<core::CancelToken>> due_;
    bool stopping_ = false;
    std::thread thread_;
};

// One engine per graph shape, shared by all driver threads at once.
struct Engines {
    std::unique_ptr<GraphEngine> fan_out, flaky, waiting, nested, asking, cached;
};

// `asking` gets a checkpoint store because its pause and resume are matched by thread id; `cached`
// allows at most 3 cache entries for `work` while each run sends six items.
Engines compile_all(std::size_t workers) {
    register_types();
    Engines e;
    e.fan_out = GraphEngine::compile(json::parse(kFanOut), NodeContext{});
    e.flaky = GraphEngine::compile(json::parse(sends("stress_flaky")), NodeContext{});
    RetryPolicy retries;
    retries.max_retries = 40;
    retries.initial_delay_ms = 0;
    e.flaky->set_retry_policy(retries);
    e.waiting = GraphEngine::compile(json::parse(sends("stress_wait")), NodeContext{});
    e.nested = GraphEngine::compile(json::parse(nested()), NodeContext{});
    e.asking = GraphEngine::compile(json::parse(kAsking), NodeContext{},
                                    std::make_shared<checkpoint::InMemoryCheckpointStore>());
    e.cached = GraphEngine::compile(json::parse(sends("stress_flaky")), NodeContext{});
    e.cached->set_retry_policy(retries);
    e.cached->set_node_cache_enabled("work", true, CacheKeyPolicy{CacheScope::Reusable, {}});
    e.cached->set_node_cache_max_entries(3);
    for (auto* engine : {&e.fan_out, &e.flaky, &e.waiting, &e.nested, &e.asking, &e.cached}) {
        (*engine)->set_worker_count(workers);
    }
    return e;
}

// Items 1 to 6 doubled.
const json kDoubled = json::parse("[2, 4, 6, 8, 10, 12]");

// Sorted because appended outputs arrive in whatever order the tasks finish.
json sorted(json values) {
    std::sort(values.begin(), values.end());
    return values;
}

class StressDriver {
public:
    // `nested_out`: what the nested graph gives with one worker.
    StressDriver(Engines& engines, Canceller& canceller, json nested_out)
        : engines_(engines), canceller_(canceller), nested_out_(std::move(nested_out)) {}

    // Each run gets a distinct thread id such as "t2-17", so paused runs of different drivers
    // never share a checkpoint thread.
    void drive(std::uint64_t seed, std::uint64_t runs, const std::string& name) {
        std::minstd_rand random(static_cast<std::minstd_rand::result_type>(seed));
        for (std::uint64_t i = 0; i < runs; ++i) one_run(random, name + "-" + std::to_string(i));
    }

    // Returns a copy taken under the lock.
    std::vector<std::string> failures() {
        std::lock_guard lock(mutex_);
        return failures_;
    }
    std::uint64_t finished() const { return finished_.load(); }
    std::uint64_t stopped() const { return stopped_.load(); }

private:
    enum class Stop { none, cancel, deadline, budget };

    // A stop source for one run (none most of the time): a token cancelled
    // after a random moment, a deadline, or a budget token.
    Stop stop_sources(std::minstd_rand& random, RunConfig& config, RunMetadata& metadata) {
        // `roll` is 0 to 19: 0 cancels, 1 sets a deadline, 2 cancels the budget token, the other
        // 17 (85%) add no stop; `after` is drawn on every call, 0 to 1499 microseconds.
        const auto roll = random() % 20;
        const auto after = std::chrono::microseconds(random() % 1500);
        if (roll == 0) {
            config.cancel_token = std::make_shared<core::CancelToken>();
            canceller_.cancel_at(Clock::now() + after, config.cancel_token);
            return Stop::cancel;
        }
        if (roll == 1) {
            metadata.deadline = Clock::now() + after;
            return Stop::deadline;
        }
        if (roll == 2) {
            metadata.budget_cancel_token = std::make_shared<core::CancelToken>();
            canceller_.cancel_at(Clock::now() + after, metadata.budget_cancel_token);
            return Stop::budget;
        }
        return Stop::none;
    }

    // `choice` 0 to 4 picks a graph; 5 falls to the pause-and-resume case.
    void one_run(std::minstd_rand& random, const std::string& thread) {
        RunConfig config;
        RunMetadata metadata;
        const Stop stop = stop_sources(random, config, metadata);
        const auto choice = random() % 6;
        try {
            switch (choice) {
                case 0: {
                    // The three start branches may log in any order, but the join must come
                    // fourth.
                    const json log = engines_.fan_out->run({config, metadata}).output["log"];
                    expect(sorted(json{log[0], log[1], log[2]}) == json::parse(R"(["a","b","c"])") && log[3] == "j",
                           "fan-out", log);
                    break;
                }
                case 1: check_doubled(*engines_.flaky, config, metadata, "retried sends"); break;
                case 2: check_doubled(*engines_.waiting, config, metadata, "waiting sends"); break;
                case 3: check_doubled(*engines_.cached, config, metadata, "cached sends"); break;
                case 4: {
                    const json out = engines_.nested->run({config, metadata}).output["out"];
                    expect(out == nested_out_, "nested", out);
                    break;
                }
                default: {
                    // Only this case sets a thread id, since the resume finds the paused run
                    // through it.
                    config.thread_id = thread;
                    RunResult paused = engines_.asking->run({config, metadata});
                    expect(paused.interrupted, "pause", paused.output);
                    // The resume carries a fresh config, so stop sources apply only to the first,
                    // pausing run.
                    RunRequest resume{.resume = ResumeRequest::latest("yes")};
                    resume.config.thread_id = thread;
                    const json log = engines_.asking->run(resume).output["log"];
                    expect(sorted(log) == json::parse(R"(["a","j","yes"])"), "resume", log);
                    break;
                }
            }
            // Counts runs that returned, including those whose output check recorded a failure.
            ++finished_;
        } catch (const std::runtime_error& error) {
            const std::string text = error.what();
            // A stop is recognised only by the words "cancelled" or "deadline" in the message.
            const bool stopped = text.find("cancelled") != std::string::npos || text.find("deadline") != std::string::npos;
            // Once the budget is spent, a node's failure is the run's reason (a
            // node that spends the budget fails and cancels the token itself).
            const bool node_failed = dynamic_cast<const NodeExecutionError*>(&error) != nullptr;
            // These errors count as stops only when this run had a stop source; any other runtime
            // error is recorded as a failure.
            if ((stop != Stop::none && stopped) || (stop == Stop::budget && node_failed)) {
                ++stopped_;
            } else {
                fail("run " + std::to_string(choice) + " failed: " + text);
            }
        } catch (const std::exception& error) {
            // Exceptions outside `runtime_error` are always failures, whatever the stop source.
            fail("run " + std::to_string(choice) + " failed: " + error.what());
        }
    }

    void check_doubled(GraphEngine& engine, const RunConfig& config, const RunMetadata& metadata, const char* what) {
        const json out = engine.run({config, metadata}).output["out"];
        expect(sorted(out) == kDoubled, what, out);
    }

    void expect(bool held, const char* what, const json& seen) {
        if (!held) fail(std::string(what) + ": unexpected " + seen.dump());
    }

    // Keeps at most 20 messages so a broken build does not flood the report.
    void fail(std::string what) {
        std::lock_guard lock(mutex_);
        if (failures_.size() < 20) failures_.push_back(std::move(what));
    }

    Engines& engines_;
    Canceller& canceller_;
    const json nested_out_;
    std::mutex mutex_;
    std::vector<std::string> failures_;
    std::atomic<std::uint64_t> finished_{0};
    std::atomic<std::uint64_t> stopped_{0};
};

// The parameter is the worker count given to every engine.
class EngineStress : public testing::TestWithParam<std::size_t> {};

TEST_P(EngineStress, ConcurrentRunsGiveTheirOutputsAndStopCleanly) {
    // Defaults are 2000 runs per thread and seed 1.
    const std::uint64_t runs = setting("TOVALINE_STRESS_RUNS", 2000);
    const std::uint64_t seed = setting("TOVALINE_STRESS_SEED", 1);
    Engines engines = compile_all(GetParam());
    Canceller canceller;
    // The reference nested output comes from separately compiled one-worker engines, run with a
    // default request and no stop source.
    StressDriver driver(engines, canceller, compile_all(1).nested->run({}).output["out"]);
    std::vector<std::thread> threads;
    // Four driver threads with seeds `seed * 100 + t`, so seed 1 gives 100 to 103.
    for (std::uint64_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] { driver.drive(seed * 100 + t, runs, "t" + std::to_string(t)); });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& failure : driver.failures()) ADD_FAILURE() << failure;
    // Holds only if no run threw an unexpected error, since those increment neither counter.
    EXPECT_EQ(driver.finished() + driver.stopped(), runs * 4);
    EXPECT_GT(driver.finished(), runs * 2);  // most runs have no stop source
}

// The whole suite runs twice, with 2 and with 8 workers.
INSTANTIATE_TEST_SUITE_P(Workers, EngineStress, testing::Values(2, 8));

}  // namespace
