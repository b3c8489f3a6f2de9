#include "task_runner.hpp"
#include "task_drivers.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>
#include <chrono>
#include <condition_variable>
#include <random>

#include "tovaline/core/cancellable_wait.hpp"
#include "tovaline/core/run_cancellation.hpp"
#include "tovaline/core/runtime.hpp"
#include "tovaline/core/shared_lock_probe.hpp"
#include "tovaline/graph/errors.hpp"

namespace tovaline::graph {

namespace {

const EngineSettings& no_settings() {
    static const EngineSettings none;
    return none;
}

// Whether a node's failure may be tried again: not when it, or the failure that a
// nested run reports as its cause, is marked NotRetryable.
bool retryable(std::exception_ptr failure) { return !caused_by<NotRetryable>(std::move(failure)); }

}  // namespace

TaskRunner::TaskRunner(const CompiledGraph& graph, const RunAttachments& attachments, const RunLimits& limits,
                       const StateWriter& state, const EventSink* node_sink)
    : graph_(graph), attachments_(attachments), limits_(limits), state_(state),
      node_sink_(node_sink), settings_(attachments.settings ? *attachments.settings : no_settings()) {}

TaskRunner::~TaskRunner() {
    if (attachments_.cache) attachments_.cache->erase(cached_keys_);
}

// What a thread that runs steps shows helpers: the step it is in, and whether a
// helper is already on its way. One request serves the thread's steps one after
// another, so a run of short steps costs at most one helper wake-up per stall
// period, not one per step.
struct TaskRunner::StepBoard {
    std::mutex mutex;
    std::shared_ptr<Step> current;  // null between steps
    bool asked = false;             // a helper will look at `current`
};

// The tasks of one step, shared by the threads that take them. The references
// are the caller's and live only while it waits in run(): a thread reads them
// only once it holds a task of the step (the caller waits for that task). A
// helper that comes after the step is over finds no task left and reads only
// what the step owns.
struct TaskRunner::Step {
    TaskRunner& runner;
    const std::vector<Task>& tasks;
    const std::vector<std::size_t>& to_run;
    std::vector<TaskOutcome>& outcomes;
    const std::function<const RunContext&(std::size_t)>& context_for;
    std::shared_ptr<core::CancelToken> cancel_token;  // the run's, owned: read before a task is held
    std::vector<std::uint32_t> ordinals;  // by task; empty when no node runs twice in the step
    std::size_t count;  // to_run.size(), read by helpers that start after the step
    std::size_t helpers_allowed;
    std::atomic<std::size_t> next_task{0};
    std::atomic<std::chrono::steady_clock::rep> last_start{0};  // when a task last started
    std::shared_ptr<StepBoard> board;  // of the thread that runs the step
    std::atomic<std::size_t> helpers{0};
    std::mutex mutex;
    std::condition_variable all_done;
    std::size_t finished = 0;  // under mutex

    // Task i has ended: the run's thread may go on once every task has.
    static void task_ended(void* owner, std::size_t i, std::exception_ptr error) {
        Step& step = *static_cast<Step*>(owner);
        TaskOutcome& out = step.outcomes[i];
        if (error && !out.error) out.error = error;
        std::lock_guard lock(step.mutex);
        // Notified under the lock: the waiter owns the step's vectors and may return at once.
        if (++step.finished == step.count) step.all_done.notify_all();
    }
};

namespace {

// Each task's place among the step's tasks of its node; empty when every node
// runs once, so the common step pays for no vector.
std::vector<std::uint32_t> ordinals_of(const std::vector<Task>& tasks) {
    if (tasks.size() < 2) return {};
    int last = 0;
    for (const Task& task : tasks) last = std::max(last, task.node);
    std::vector<std::uint32_t> seen(static_cast<std::size_t>(last) + 1, 0);
    std::vector<std::uint32_t> ordinals(tasks.size());
    bool repeated = false;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        ordinals[i] = seen[static_cast<std::size_t>(tasks[i].node)]++;
        repeated = repeated || ordinals[i] > 0;
    }
    if (!repeated) ordinals.clear();
    return ordinals;
}


}  // namespace

// How long the tasks of a step may go without one starting before a helper
// takes one beside them.
constexpr std::chrono::microseconds kTaskStall{50};

// Whether a helper should take a task now: none has started for a while and
// nobody waits for the interpreter lock.
bool TaskRunner::stalled(const Step& step) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point last{Clock::duration{step.last_start.load(std::memory_order_relaxed)}};
    return Clock::now() - last >= kTaskStall && !core::shared_lock_busy();
}

namespace {

thread_local std::shared_ptr<TaskRunner::StepBoard> thread_board;

}  // namespace

// Asks for a helper to look at the board's step a stall from now, unless one is on its way.
void TaskRunner::ask_for_helper(const std::shared_ptr<StepBoard>& board) {
    {
        std::lock_guard lock(board->mutex);
        if (board->asked) return;
        board->asked = true;
    }
    post_visit(board);
}

void TaskRunner::post_visit(const std::shared_ptr<StepBoard>& board) {
    core::Runtime::instance().helpers().post([board] { visit(board); }, std::chrono::steady_clock::now() + kTaskStall);
}

// A helper's look at a board: it takes tasks of the step there once that step
// has stalled, looks again later while it has not, and leaves when no task is left.
void TaskRunner::visit(const std::shared_ptr<StepBoard>& board) {
    std::shared_ptr<Step> step;
    {
        std::lock_guard lock(board->mutex);
        step = board->current;
        const bool tasks_left = step && step->next_task.load(std::memory_order_relaxed) < step->count;
        if (tasks_left && !stalled(*step)) {
            post_visit(board);
            return;
        }
        board->asked = false;
        if (!tasks_left) return;
    }
    if (step->helpers.fetch_add(1, std::memory_order_relaxed) < step->helpers_allowed) take_tasks(step);
}

void TaskRunner::run(const std::vector<Task>& tasks, const std::vector<std::size_t>& to_run,
                     std::vector<TaskOutcome>& outcomes,
                     const std::function<const RunContext&(std::size_t)>& context_for) {
    if (to_run.empty()) return;
    const std::size_t helpers_allowed = std::min(attachments_.workers, to_run.size()) - 1;
    auto step = std::make_shared<Step>(*this, tasks, to_run, outcomes, context_for,
                                       context_for(to_run.front()).stop.cancel_token, ordinals_of(tasks), to_run.size(),
                                       helpers_allowed);
    std::shared_ptr<Step> outer;  // the step this one runs inside (a subgraph's run), if any
    if (helpers_allowed > 0) {
        if (!thread_board) thread_board = std::make_shared<StepBoard>();
        step->board = thread_board;
        std::lock_guard lock(step->board->mutex);
        outer = std::exchange(step->board->current, step);
    }
    take_tasks(step);
    {
        std::unique_lock lock(step->mutex);
        step->all_done.wait(lock, [&] { return step->finished == to_run.size(); });
    }
    if (step->board) {
        std::lock_guard lock(step->board->mutex);
        step->board->current = std::move(outer);
    }
}

// Takes tasks of the step until none is left, then serves the ones it started
// until they have finished.
void TaskRunner::take_tasks(const std::shared_ptr<Step>& step) {
    TaskDrivers::Lease drivers;
    // A helper thread works for the run too: blocking work below the graph
    // that its tasks do (a store, a protocol client) must see the run's token.
    core::RunCancellationScope cancellation(step->cancel_token);
    const std::size_t count = step->count;
    for (;;) {
        const std::size_t taken = step->next_task.fetch_add(1, std::memory_order_relaxed);
        if (taken >= count) break;
        if (taken + 1 < count && step->helpers.load(std::memory_order_relaxed) < step->helpers_allowed) {
            ask_for_helper(step->board);
        }
        // Read only by helpers: a step that may have none does not read the clock.
        if (step->helpers_allowed > 0) {
            step->last_start.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        }
        const std::size_t i = step->to_run[taken];
        const std::uint32_t ordinal = step->ordinals.empty() ? 0 : step->ordinals[i];
        drivers.start(step->runner.run_task(step->tasks[i], step->context_for(i), ordinal, step->outcomes[i]),
                      &Step::task_ended, step.get(), i);
        // Tasks that wait may be ready to go on before the next one starts.
        if (drivers.running() > 0) drivers.poll();
    }
    drivers.finish();
}

// Per-node policy installed on the engine, then the engine's default, then
// the definition's policy for the node, then the definition's own default.
const RetryPolicy& TaskRunner::retry_policy(int index) const {
    if (auto found = settings_.node_retry.find(index); found != settings_.node_retry.end()) return found->second;
    if (settings_.retry) return *settings_.retry;
    const CompiledNode& node = graph_.nodes[static_cast<std::size_t>(index)];
    return node.retry_policy ? *node.retry_policy : graph_.retry_policy;
}

// The cache key of a task, or "" when its result must not come from (or go
// to) the cache: the node is not opted in, the run streams (a replay could
// not repeat the node's token events), or the task is handed a resume value.
std::string TaskRunner::cache_key(const Task& task, const RunContext& ctx) const {
    const auto& cached = settings_.cached;
    auto policy = cached.find(task.node);
    if (policy == cached.end() || !attachments_.cache || node_sink_ != nullptr || ctx.resume.value) return {};
    json input{{"channels", state_.values_object()}, {"send", task.send_input ? *task.send_input : json()}};
    if (policy->second.scope != CacheScope::Reusable) {
        std::call_once(run_key_made_, [this] { run_key_ = checkpoint::Checkpoint::generate_id(); });
    }
    std::string key = policy->second.scope == CacheScope::Reusable ? std::string("*") : run_key_;
    key += '\x1f';
    key += graph_.nodes[static_cast<std::size_t>(task.node)].name;
    key += '\x1f';
    key += policy->second.key_material ? policy->second.key_material(input) : canonical_text(input);
    return key;
}

asio::awaitable<void> TaskRunner::run_task(const Task& task, const RunContext& ctx, std::uint32_t ordinal,
                                           TaskOutcome& out) {
    if (limits_.stopped()) co_return;
    out.ran = true;
    const CompiledNode& node = graph_.nodes[static_cast<std::size_t>(task.node)];
    const RetryPolicy& policy = retry_policy(task.node);
    const std::string key = cache_key(task, ctx);
    if (!key.empty()) {
        if (auto hit = attachments_.cache->find(key)) {
            out.result = std::move(*hit);
            out.attempts = 0;
            co_return;
        }
    }
    const GraphState view(state_.state, task.send_input ? &*task.send_input : nullptr);
    const NodeInput input{&view, &ctx, node_sink_, ordinal};
    for (int attempt = 1;; ++attempt) {
        out.attempts = attempt;
        std::exception_ptr failure;
        try {
            if (attachments_.node_interceptors) {
                GraphNode& target = *node.node;
                out.result = co_await attachments_.node_interceptors->call(
                    [&target](NodeInput in) { return target.run(in); }, input);
            } else {
                out.result = co_await node.node->run(input);
            }
            if (!key.empty()) remember(key, out.result);
            co_return;
        } catch (const NodeInterrupt& interrupt) {
            out.interrupt = interrupt;
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        const bool again = attempt <= policy.max_retries && retryable(failure);
        if (again && !limits_.stopped()) co_await backoff(policy, attempt);
        // A cancellation or the deadline may have cut the wait short: no attempt starts after it.
        if (!again || limits_.stopped()) {
            out.error = failure;
            co_return;
        }
    }
}

void TaskRunner::remember(const std::string& key, const NodeResult& result) {
    attachments_.cache->insert(key, result);
    if (key.front() != '*') {
        std::lock_guard lock(cached_keys_mutex_);
        cached_keys_.push_back(key);
    }
}

// Waits before a retry; the run's stop signal (a cancellation, the budget, the deadline) cuts it short.
asio::awaitable<void> TaskRunner::backoff(const RetryPolicy& policy, int attempt) {
    double spread = 0.0;
    if (policy.jitter_pct > 0) {
        thread_local std::minstd_rand random{std::random_device{}()};
        spread = std::uniform_real_distribution<double>(-1.0, 1.0)(random);
    }
    const double delay = retry_delay_ms(policy, attempt, spread);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(delay));
    std::vector<std::shared_ptr<core::CancelToken>> tokens{limits_.token()};
    co_await core::wait_until(until, std::move(tokens));
}

}  // namespace tovaline::graph
