#pragma once
// The run's task runner: calls the nodes of one step, through the run's node
// interceptors, with their retry policies and backoff, the result cache, and
// with the runtime's helper threads when the engine has more than one worker.
// It decides nothing about routing or checkpoints: it fills one outcome per
// task and returns.
//
// Tasks run on the run's own thread: each is started in turn and runs until it
// finishes or waits (a node awaiting its provider), then the next starts, and
// the thread serves the waiting ones until every one has finished. A task
// whose node never waits (an InPlaceNode) is called directly, with no
// coroutine around it. With
// workers, one helper thread watches the thread's steps, a look every stall,
// for as long as it runs steps; the run's thread never wakes a helper while
// its steps go on. Helpers take tasks beside it, each the next one not yet
// taken, only once no task has started for a stall and nobody waits for the
// interpreter lock (core::shared_lock_busy): the running tasks are then
// waiting on something else (a sleep, I/O, native work) and another thread
// gains time. Small Python nodes, which hold the interpreter lock and could
// not overlap anyway, run one after another on the run's thread, as without
// workers, and a helper that finds someone waiting for the lock leaves the
// step's other tasks to that thread.

#include <asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "run_loop.hpp"
#include "run_limits.hpp"
#include "task_drivers.hpp"
#include "tovaline/graph/errors.hpp"

namespace tovaline::graph {

// What running one task of a step came to.
struct TaskOutcome {
    NodeResult result;
    std::exception_ptr error;
    std::optional<NodeInterrupt> interrupt;
    int attempts = 0;
    bool ran = false;     // false when the run stopped before the task began
    bool reused = false;  // taken from a pending write instead of running the node

    // Back to a default outcome, for the next step's task in this slot.
    void reset() noexcept {
        result.writes.clear();
        result.command.reset();
        result.sends.clear();
        error = nullptr;
        interrupt.reset();
        attempts = 0;
        ran = reused = false;
    }
};

class TaskRunner {
public:
    // Everything given is borrowed for the runner's life. `node_sink` is null
    // when the run does not stream.
    TaskRunner(const CompiledGraph& graph, const RunAttachments& attachments, const RunLimits& limits,
               const StateWriter& state, const EventSink* node_sink);
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;
    // Drops the cache entries only this run could use.
    ~TaskRunner();

    // Runs tasks `to_run` of `tasks` (null: every one, in order) and fills
    // their outcomes; task i runs with context_for(i). Returns true once every
    // one has finished.
    //
    // Tasks taken by helper threads share `owner` (locked only for a step a
    // helper may join), which must own `tasks`, `to_run`, `outcomes`,
    // `context_for`, what it reads, and this runner. When the
    // calling thread's caller has given up on its call and the run is stopped
    // (core::WaitProbe::given_up: Ctrl-C), the step stops waiting for them
    // and returns false: `outcomes` is then theirs for good, and `ended` holds
    // the outcomes of the tasks that had ended (and of those not in `to_run`),
    // default ones for the others.
    bool run(const std::vector<Task>& tasks, const std::vector<std::size_t>* to_run, std::vector<TaskOutcome>& outcomes,
             const std::function<const RunContext&(std::size_t)>& context_for, const std::weak_ptr<const void>& owner,
             std::vector<TaskOutcome>& ended);

    struct StepBoard;

private:
    struct Step;
    static bool work_through(Step& step, std::vector<TaskOutcome>& ended);
    static void take_tasks(Step& step, bool helper);
    static inline std::size_t take_next(Step& step);
    static bool stalled(const Step& step);
    static std::chrono::steady_clock::time_point last_start(const Step& step);
    static void watch(const std::shared_ptr<StepBoard>& board);
    static void look_at(const std::shared_ptr<StepBoard>& board, std::chrono::steady_clock::time_point due,
                        bool from_look);
    static void visit(const std::shared_ptr<StepBoard>& board);
    static void drive(Step& step, std::size_t i, std::uint32_t ordinal, int failed_attempts,
                      std::optional<TaskDrivers::Lease>& drivers);
    InPlaceNode* in_place_node(const Task& task) const;
    int attempt_in_place(const Task& task, InPlaceNode& node, const RunContext& ctx, std::uint32_t ordinal,
                         TaskOutcome& out);
    int run_in_place(const Task& task, InPlaceNode& node, const RunContext& ctx, std::uint32_t ordinal,
                     TaskOutcome& out);
    bool settled_by_failure(std::exception_ptr failure, int attempt, const RetryPolicy& policy, TaskOutcome& out) const;
    asio::awaitable<void> run_task(const Task& task, const RunContext& ctx, std::uint32_t ordinal, TaskOutcome& out,
                                   int failed_attempts);
    const RetryPolicy& retry_policy(int index) const;
    std::string cache_key(const Task& task, const RunContext& ctx) const;
    void remember(const std::string& key, const NodeResult& result);
    asio::awaitable<void> backoff(const RetryPolicy& policy, int attempt);

    const CompiledGraph& graph_;
    const RunAttachments& attachments_;
    const RunLimits& limits_;
    const StateWriter& state_;
    const EventSink* node_sink_;
    const EngineSettings& settings_;
    // Result cache entries only this run may use, under a key made on first
    // need; dropped when the run ends.
    mutable std::once_flag run_key_made_;
    mutable std::string run_key_;
    std::mutex cached_keys_mutex_;
    std::vector<std::string> cached_keys_;
};

}  // namespace tovaline::graph
