#include "task_runner.hpp"
#include "task_drivers.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <chrono>
#include <condition_variable>
#include <random>

#include "tovaline/core/cancellable_wait.hpp"
#include "tovaline/core/fiber_condition.hpp"
#include "tovaline/core/fiber_local.hpp"
#include "tovaline/core/run_cancellation.hpp"
#include "tovaline/core/run_host_context.hpp"
#include "tovaline/core/runtime.hpp"
#include "tovaline/core/shared_lock_probe.hpp"
#include "tovaline/core/wait_probe.hpp"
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
    if (attachments_.cache && !cached_keys_.empty()) attachments_.cache->erase(cached_keys_);
}

// What a thread that runs steps shows helpers: the step it is in, and whether a
// helper watches it. The watch is one helper job, posted once and then posted
// again by itself a stall later for as long as the thread keeps running steps:
// a run of short steps then costs the thread no wake-up at all, only the
// board's lock when a step begins and ends, and a helper joins a step only
// when it has stalled.
struct TaskRunner::StepBoard {
    std::mutex mutex{};
    std::shared_ptr<Step> current;  // null between steps
    bool watched = false;           // a helper will look at the board
    std::uint64_t steps = 0;        // steps shown so far
    std::uint64_t steps_seen = 0;   // as of the watch's last look
};

// The tasks of one step, shared by the threads that take them. The references
// are into what `owner` owns: a helper's step holds the owner, so they stay
// valid for as long as the step does, even when the caller gave up on the run.
// A step no helper may join lives on the run's thread, which owns them. A
// helper that comes after the step is over finds no task left.
struct TaskRunner::Step {
    TaskRunner& runner;
    const std::vector<Task>& tasks;
    const std::vector<std::size_t>* to_run;  // null: every task, in order
    std::vector<TaskOutcome>& outcomes;
    const std::function<const RunContext&(std::size_t)>& context_for;
    const std::shared_ptr<core::CancelToken>& cancel_token;  // the run's; empty for a step no helper may join
    std::vector<std::uint32_t> ordinals;  // by task; empty when no node runs twice in the step
    std::size_t count;  // how many tasks run, read by helpers that start after the step
    std::size_t helpers_allowed;
    std::shared_ptr<const void> owner;  // null when no helper may join
    std::atomic<std::size_t> next_task{0};
    std::atomic<std::chrono::steady_clock::rep> last_start{0};  // when a task last started
    std::shared_ptr<StepBoard> board{};  // of the thread that runs the step; null when no helper may join
    std::atomic<std::size_t> helpers{0};
    std::mutex mutex{};
    // A run on a fiber waits for helpers' tasks without holding its thread;
    // made only for a step helpers may join (the others never wait).
    std::optional<core::FiberCondition> all_done{};
    std::size_t finished = 0;  // under mutex
    std::shared_ptr<void> host_context{};  // the run's, for its helpers; set only when helpers may join
    std::vector<bool> running{};  // by task, under mutex: handed out and not ended; kept only with helpers

    // The index in `tasks` of the `taken`th task to run.
    std::size_t task_at(std::size_t taken) const { return to_run != nullptr ? (*to_run)[taken] : taken; }

    // Task i has ended: the run's thread may go on once every task has.
    static void task_ended(void* owner, std::size_t i, std::exception_ptr error) {
        Step& step = *static_cast<Step*>(owner);
        TaskOutcome& out = step.outcomes[i];
        if (error && !out.error) out.error = error;
        if (step.helpers_allowed == 0) {
            // Every task ends on the run's own thread (its drivers run nowhere
            // else), which reads the count once they all have: no lock, no wake-up.
            ++step.finished;
            return;
        }
        std::lock_guard lock(step.mutex);
        if (!step.running.empty()) step.running[i] = false;
        // Notified under the lock: the waiter owns the step's vectors and may return at once.
        if (++step.finished == step.count) step.all_done->notify_all();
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

// The run's token as a step no helper may join has it: only helpers, and a
// wait for them, read it.
const std::shared_ptr<core::CancelToken>& unread_token() noexcept {
    static const std::shared_ptr<core::CancelToken> none;
    return none;
}


}  // namespace

// How long the tasks of a step may go without one starting before a helper
// takes one beside them.
constexpr std::chrono::microseconds kTaskStall{50};

// Whether a helper should take a task now: none has started for a while and
// nobody waits for the interpreter lock.
bool TaskRunner::stalled(const Step& step) {
    return std::chrono::steady_clock::now() - last_start(step) >= kTaskStall && !core::shared_lock_busy();
}

std::chrono::steady_clock::time_point TaskRunner::last_start(const Step& step) {
    using Clock = std::chrono::steady_clock;
    return Clock::time_point{Clock::duration{step.last_start.load(std::memory_order_relaxed)}};
}

namespace {

// Per fiber: runs on fibers share threads, and each shows its own steps.
const core::FiberLocal<std::shared_ptr<TaskRunner::StepBoard>> thread_board;

}  // namespace

// Has a helper look at the board at `due`: from a helper whose look ends
// here (`from_look`), the thread that looked keeps the time.
void TaskRunner::look_at(const std::shared_ptr<StepBoard>& board, std::chrono::steady_clock::time_point due,
                         bool from_look) {
    core::HelperThreads& helpers = core::Runtime::instance().helpers();
    auto look = [board] { visit(board); };
    if (from_look) {
        helpers.post_next(std::move(look), due);
    } else {
        helpers.post(std::move(look), due);
    }
}

// Has a helper watch the board from a stall from now, unless one does.
void TaskRunner::watch(const std::shared_ptr<StepBoard>& board) {
    {
        std::lock_guard lock(board->mutex);
        if (std::exchange(board->watched, true)) return;
    }
    look_at(board, std::chrono::steady_clock::now() + kTaskStall, false);
}

// A helper's look at a board. Once the step there has stalled and may take
// another helper, this one joins it, and the watch goes on beside it on
// another thread. Otherwise the watch looks again a stall after the step's
// last task began, while the step has tasks a helper could take or the board
// has shown other steps since the last look; a board that showed nothing new
// is left, and its next step asks again.
void TaskRunner::visit(const std::shared_ptr<StepBoard>& board) {
    using Clock = std::chrono::steady_clock;
    std::shared_ptr<Step> step;
    bool join = false;
    bool look_again = true;
    Clock::time_point next = Clock::now() + kTaskStall;
    {
        std::lock_guard lock(board->mutex);
        step = board->current;
        const bool open = step && step->next_task.load(std::memory_order_relaxed) < step->count &&
                          step->helpers.load(std::memory_order_relaxed) < step->helpers_allowed;
        if (open && stalled(*step)) {
            join = true;
        } else if (open) {
            const Clock::time_point due = last_start(*step) + kTaskStall;
            if (due > Clock::now()) next = due;
        } else if (board->steps == board->steps_seen) {
            look_again = board->watched = false;
        }
        board->steps_seen = board->steps;
    }
    if (!look_again) return;
    // A helper that joins is busy: another thread keeps the time of the next look.
    look_at(board, next, !join);
    if (!join) return;
    if (step->helpers.fetch_add(1, std::memory_order_relaxed) < step->helpers_allowed) {
        take_tasks(*step, true);
    } else {
        step->helpers.fetch_sub(1, std::memory_order_relaxed);
    }
}

bool TaskRunner::run(const std::vector<Task>& tasks, const std::vector<std::size_t>* to_run,
                     std::vector<TaskOutcome>& outcomes, const std::function<const RunContext&(std::size_t)>& context_for,
                     const std::weak_ptr<const void>& owner, std::vector<TaskOutcome>& ended) {
    const std::size_t count = to_run != nullptr ? to_run->size() : tasks.size();
    if (count == 0) return true;
    const std::size_t helpers_allowed = std::min(attachments_.workers, count) - 1;
    // The common step, one task whose node ends in place: called here, with no
    // step made for it unless its first attempt is to be tried again after a backoff.
    if (to_run == nullptr && tasks.size() == 1) {
        if (InPlaceNode* node = in_place_node(tasks.front())) {
            const RunContext& ctx = context_for(0);
            const int failed_attempts = attempt_in_place(tasks.front(), *node, ctx, 0, outcomes.front());
            if (failed_attempts == 0) return true;
            Step step(*this, tasks, to_run, outcomes, context_for, unread_token(), {}, count, 0, nullptr);
            std::optional<TaskDrivers::Lease> drivers;
            drive(step, 0, 0, failed_attempts, drivers);
            drivers->finish();
            return true;
        }
    }
    if (helpers_allowed == 0) {
        // No helper can ever see this step: it lives here, not shared, and costs no allocation.
        Step step(*this, tasks, to_run, outcomes, context_for, unread_token(), ordinals_of(tasks), count, 0, nullptr);
        return work_through(step, ended);
    }
    const std::shared_ptr<core::CancelToken>& cancel_token =
        context_for(to_run != nullptr ? to_run->front() : 0).stop.cancel_token;
    auto step = std::make_shared<Step>(*this, tasks, to_run, outcomes, context_for, cancel_token, ordinals_of(tasks),
                                       count, helpers_allowed, owner.lock());
    step->all_done.emplace();
    step->host_context = core::RunHostContextScope::current();
    step->running.assign(outcomes.size(), to_run == nullptr);
    if (to_run != nullptr) {
        for (std::size_t i : *to_run) step->running[i] = true;
    }
    std::shared_ptr<StepBoard>& board = thread_board.get();
    if (!board) board = std::make_shared<StepBoard>();
    step->board = board;
    // Counted from now, not from the clock's epoch: a look before the first task starts finds no stall.
    step->last_start.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    std::shared_ptr<Step> outer;  // the step this one runs inside (a subgraph's run), if any
    {
        std::lock_guard lock(step->board->mutex);
        outer = std::exchange(step->board->current, step);
        ++step->board->steps;
    }
    watch(step->board);
    const bool all_ended = work_through(*step, ended);
    std::lock_guard lock(step->board->mutex);
    step->board->current = std::move(outer);
    return all_ended;
}

// The run's thread's part of a step: its tasks, then the wait for the ones
// helpers took, unless its caller gives up on the stopped run meanwhile (the
// helpers' tasks share the step's owner: they may end in the background).
bool TaskRunner::work_through(Step& step, std::vector<TaskOutcome>& ended) {
    take_tasks(step, false);
    // Without helpers, every task has ended once the run's thread has served them.
    if (step.helpers_allowed == 0) return true;
    const core::WaitProbe* probe = step.owner ? core::WaitProbe::current() : nullptr;
    const auto given_up = [&] { return probe != nullptr && probe->given_up() && step.cancel_token->is_cancelled(); };
    std::unique_lock lock(step.mutex);
    step.all_done->wait(lock, [&] { return step.finished == step.count || given_up(); });
    if (step.finished == step.count) return true;
    // No task starts from now on; those running keep what they write.
    step.next_task.store(step.count, std::memory_order_relaxed);
    ended.clear();
    ended.resize(step.outcomes.size());
    for (std::size_t i = 0; i < ended.size(); ++i) {
        if (!step.running[i]) ended[i] = std::move(step.outcomes[i]);
    }
    return false;
}

// The position of the next task to take. A step no helper may join is taken
// from by its own thread alone: no locked instruction for each of its tasks.
inline std::size_t TaskRunner::take_next(Step& step) {
    if (step.helpers_allowed > 0) return step.next_task.fetch_add(1, std::memory_order_relaxed);
    const std::size_t taken = step.next_task.load(std::memory_order_relaxed);
    step.next_task.store(taken + 1, std::memory_order_relaxed);
    return taken;
}

// Takes tasks of the step until none is left, then serves the ones it started
// until they have finished. A helper leaves the tasks left to the others as
// soon as someone waits for the interpreter lock: a thread whose task had
// to wait for it (it joined while the lock's holder was held up) would
// otherwise hand the lock back and forth with the run's thread for the rest
// of the step. The watch brings it back once the step stalls again.
// The caller keeps the step alive throughout: the run's thread owns it until
// every task has ended, a helper holds it shared.
void TaskRunner::take_tasks(Step& step, bool helper) {
    // Made at the first task that may wait: a step of nodes that end in place
    // never touches the drivers.
    std::optional<TaskDrivers::Lease> drivers;
    // A helper thread works for the run too: blocking work below the graph
    // that its tasks do (a store, a protocol client) must see the run's token
    // and its host's value. The run's own thread has both already.
    std::optional<core::RunCancellationScope> cancellation;
    std::optional<core::RunHostContextScope> host_context;
    if (helper) {
        cancellation.emplace(step.cancel_token);
        host_context.emplace(step.host_context);
    }
    const std::size_t count = step.count;
    for (;;) {
        if (helper && core::shared_lock_busy()) {
            step.helpers.fetch_sub(1, std::memory_order_relaxed);
            if (step.next_task.load(std::memory_order_relaxed) < count) watch(step.board);
            break;
        }
        const std::size_t taken = take_next(step);
        if (taken >= count) break;
        // Read only by helpers: a step that may have none does not read the clock.
        if (step.helpers_allowed > 0) {
            step.last_start.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        }
        const std::size_t i = step.task_at(taken);
        const std::uint32_t ordinal = step.ordinals.empty() ? 0 : step.ordinals[i];
        const Task& task = step.tasks[i];
        const RunContext& ctx = step.context_for(i);
        TaskOutcome& outcome = step.outcomes[i];
        InPlaceNode* node = step.runner.in_place_node(task);
        int failed_attempts = 0;
        if (node != nullptr) {
            failed_attempts = step.runner.attempt_in_place(task, *node, ctx, ordinal, outcome);
            if (failed_attempts == 0) Step::task_ended(&step, i, nullptr);
        }
        // A node that may wait, or a first attempt made in place that is tried
        // again after a backoff, which waits.
        if (node == nullptr || failed_attempts > 0) drive(step, i, ordinal, failed_attempts, drivers);
        // Tasks that wait may be ready to go on before the next one starts.
        if (drivers && drivers->running() > 0) drivers->poll();
    }
    if (drivers) drivers->finish();
}

// Starts task i of the step on the thread's drivers (leased on first need),
// from its first attempt or after `failed_attempts` made in place.
void TaskRunner::drive(Step& step, std::size_t i, std::uint32_t ordinal, int failed_attempts,
                       std::optional<TaskDrivers::Lease>& drivers) {
    if (!drivers) drivers.emplace();
    drivers->start(step.runner.run_task(step.tasks[i], step.context_for(i), ordinal, step.outcomes[i], failed_attempts),
                   &Step::task_ended, &step, i);
}

// A task's first attempt in place (run_in_place); a failure that escapes it is the task's own.
int TaskRunner::attempt_in_place(const Task& task, InPlaceNode& node, const RunContext& ctx, std::uint32_t ordinal,
                                 TaskOutcome& out) {
    try {
        return run_in_place(task, node, ctx, ordinal, out);
    } catch (...) {
        if (!out.error) out.error = std::current_exception();
        return 0;
    }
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

// The node of a task that may run in place: one that never waits, called
// directly (nothing intercepts it) and not served from the result cache.
InPlaceNode* TaskRunner::in_place_node(const Task& task) const {
    if (attachments_.node_interceptors) return nullptr;
    const CompiledNode& node = graph_.nodes[static_cast<std::size_t>(task.node)];
    if (node.in_place == nullptr || settings_.cached.contains(task.node)) return nullptr;
    return node.in_place;
}

// A task's first attempt, on the calling thread. Returns 1 when it failed and
// is to be tried again (`run_task` takes it on from there: the backoff
// waits), 0 once the outcome is settled.
int TaskRunner::run_in_place(const Task& task, InPlaceNode& node, const RunContext& ctx, std::uint32_t ordinal,
                             TaskOutcome& out) {
    if (limits_.stopped()) return 0;
    out.ran = true;
    out.attempts = 1;
    const GraphState view(state_.state, task.send_input ? &*task.send_input : nullptr);
    std::exception_ptr failure;
    try {
        out.result = node.run_in_place(NodeInput{&view, &ctx, node_sink_, ordinal});
        return 0;
    } catch (const NodeInterrupt& interrupt) {
        out.interrupt = interrupt;
        return 0;
    } catch (...) {
        failure = std::current_exception();
    }
    return settled_by_failure(failure, 1, retry_policy(task.node), out) ? 0 : 1;
}

// Whether a failed attempt settles the task (its outcome then holds the
// failure) rather than being tried again.
bool TaskRunner::settled_by_failure(std::exception_ptr failure, int attempt, const RetryPolicy& policy,
                                    TaskOutcome& out) const {
    if (!retryable(failure)) {
        // It fails the run at once (a Python KeyboardInterrupt): no task of
        // the step starts after it, and those running hear their run stop.
        limits_.stop();
        out.error = std::move(failure);
        return true;
    }
    // A run stopped already may have failed the attempt itself (a call it
    // cut short, a node that spent the budget): that failure stands.
    if (attempt > policy.max_retries || limits_.stopped()) {
        out.error = std::move(failure);
        return true;
    }
    return false;
}

// Runs a task from its first attempt, or after `failed_attempts` made in place.
asio::awaitable<void> TaskRunner::run_task(const Task& task, const RunContext& ctx, std::uint32_t ordinal,
                                           TaskOutcome& out, int failed_attempts) {
    const CompiledNode& node = graph_.nodes[static_cast<std::size_t>(task.node)];
    const RetryPolicy& policy = retry_policy(task.node);
    std::string key;
    if (failed_attempts == 0) {
        if (limits_.stopped()) co_return;
        out.ran = true;
        key = cache_key(task, ctx);
        if (!key.empty()) {
            if (auto hit = attachments_.cache->find(key)) {
                out.result = std::move(*hit);
                out.attempts = 0;
                co_return;
            }
        }
    }
    const GraphState view(state_.state, task.send_input ? &*task.send_input : nullptr);
    const NodeInput input{&view, &ctx, node_sink_, ordinal};
    for (int attempt = failed_attempts + 1;; ++attempt) {
        if (attempt > 1) {
            co_await backoff(policy, attempt - 1);
            // The run's stop cut the wait short: no attempt starts after it, and
            // what the task reports is the stop, not the failure it would have retried.
            if (std::exception_ptr stop = limits_.stop_error(ctx.identity.step)) {
                out.error = std::move(stop);
                co_return;
            }
        }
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
        if (settled_by_failure(failure, attempt, policy, out)) co_return;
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
