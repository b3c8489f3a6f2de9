/*
 * Runs admitted program versions as graph-engine runs on a scheduler that bounds how many run at
 * once. begin and resume build a Job around a fresh RunAttempt, append a transition and submit the
 * job; submit dispatches it at once when a slot is free or the caller is itself one of this
 * runtime's runs, and queues it otherwise. dispatch posts execute to the core runtime's
 * awaitable_runs executor, and execute maps the graph outcome onto a sealed ProgramResult.
 * conclude then stores the status in the run's RunRecord, appends a transition, wakes the handle's
 * waiters and passes the slot on. All scheduler state sits under one mutex, and close cancels
 * every attempt and ends queued jobs.
 */
#include "tovaline/program/program_runtime.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <stop_token>

#include "tovaline/core/message_text.hpp"
#include "tovaline/core/run_cancellation.hpp"
#include "tovaline/core/run_stopped.hpp"
#include "tovaline/core/runtime.hpp"
#include "tovaline/graph/engine.hpp"
#include "tovaline/graph/errors.hpp"

namespace tovaline::program {

// --- one attempt ------------------------------------------------------------

class RunAttempt {
public:
    // One attempt of a run, shared by its handle, its job and the run's record. It carries its own
    // cancel token plus the caller's, and holds the single result it ends with.
    RunAttempt(std::string run_id, std::string version_id, std::uint64_t attempt,
               std::shared_ptr<core::CancelToken> outside_token)
        : run_id(std::move(run_id)), version_id(std::move(version_id)), attempt(attempt),
          outside_token(std::move(outside_token)) {}

    const std::string run_id;
    const std::string version_id;
    const std::uint64_t attempt;
    // Each attempt gets a token of its own, so cancelling one attempt leaves the caller's token
    // and earlier attempts untouched.
    const std::shared_ptr<core::CancelToken> token = std::make_shared<core::CancelToken>();
    const std::shared_ptr<core::CancelToken> outside_token;  // may be null

    // Either token counts: the caller cancelling its own token stops the attempt just as cancel()
    // does.
    bool cancelled() const { return token->is_cancelled() || (outside_token && outside_token->is_cancelled()); }

    // Returns true only for the first request on an attempt that has no result and an uncancelled
    // token; any later call does nothing and returns false.
    bool cancel() {
        {
            std::lock_guard lock(mutex_);
            if (result_ || cancel_asked_ || token->is_cancelled()) return false;
            // Marking the request under the lock keeps two racing calls from both returning true.
            cancel_asked_ = true;
        }
        // Not under the lock: cancelling a queued attempt finishes it at once, on this thread.
        token->cancel();
        return true;
    }

    // Only the first result is kept and any later call is ignored; waiters are woken after the
    // lock is released.
    void finish(ProgramResult result) {
        {
            std::lock_guard lock(mutex_);
            if (result_) return;
            result_ = std::move(result);
        }
        done_.notify_all();
    }

    // Blocks until finish has stored a result, then returns a copy, so any number of threads may
    // wait.
    ProgramResult wait() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return result_.has_value(); });
        return *result_;
    }

    // Never blocks: the optional is empty while the attempt is still going.
    std::optional<ProgramResult> try_result() {
        std::lock_guard lock(mutex_);
        return result_;
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::optional<ProgramResult> result_;
    bool cancel_asked_ = false;
};

// Handles only forward to the attempt they share with the scheduler's job and run record.
const std::string& ProgramHandle::run_id() const { return attempt_->run_id; }
const std::string& ProgramHandle::program_version_id() const { return attempt_->version_id; }
std::uint64_t ProgramHandle::attempt() const { return attempt_->attempt; }
bool ProgramHandle::cancel() { return attempt_->cancel(); }
ProgramResult ProgramHandle::wait() { return attempt_->wait(); }
std::optional<ProgramResult> ProgramHandle::try_result() { return attempt_->try_result(); }

// --- transitions ------------------------------------------------------------

void InMemoryProgramTransitionStore::append(const std::string& run_id, json transition) {
    // Transitions of all runs go into one list in arrival order.
    std::lock_guard lock(mutex_);
    transitions_.emplace_back(run_id, std::move(transition));
}

// Scans the whole list and returns copies of one run's transitions in append order; an unknown run
// id gives an empty list.
std::vector<json> InMemoryProgramTransitionStore::transitions(const std::string& run_id) const {
    std::lock_guard lock(mutex_);
    std::vector<json> found;
    for (const auto& [id, transition] : transitions_)
        if (id == run_id) found.push_back(transition);
    return found;
}

// --- what a run is given ------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// Used when the budget sets no step limit, that is 0.
constexpr std::int32_t kDefaultMaxSteps = 50;  // the graph engine's own default

// The run's budget under the policy's ceiling: each limit the tighter of the
// two, where 0 means none.
RunBudget within_ceiling(RunBudget budget, const BudgetLimits& ceiling) {
    // For example, under a ceiling of 30000 a budget of 0 becomes 30000, 50000 becomes 30000 and
    // 10000 stays; a ceiling of 0 leaves the budget as it is, unlimited included.
    auto tighten = [](auto& value, std::uint64_t limit) {
        using T = std::remove_reference_t<decltype(value)>;
        if (limit != 0 && (value == 0 || value > limit)) value = static_cast<T>(limit);
    };
    tighten(budget.wall_time_ms, ceiling.wall_time_ms);
    tighten(budget.model_tokens, ceiling.model_tokens);
    tighten(budget.monetary_microunits, ceiling.monetary_microunits);
    tighten(budget.max_concurrency, ceiling.max_concurrency);
    tighten(budget.max_program_operations, ceiling.max_program_operations);
    tighten(budget.max_core_steps, ceiling.max_core_steps);
    tighten(budget.max_dynamic_compiles, ceiling.max_dynamic_compiles);
    tighten(budget.max_child_depth, ceiling.max_child_depth);
    tighten(budget.max_total_children, ceiling.max_total_children);
    return budget;
}

// Subtracts usage and stops at 0: with a limit of 100, 30 used leaves 70 and 120 used leaves 0.
// Only wall time, model tokens and core steps are spent, and a limit of 0 stays 0.
RunBudget remaining(RunBudget budget, const ProgramUsage& usage) {
    auto spend = [](std::uint64_t& limit, std::uint64_t used) {
        if (limit != 0) limit = used >= limit ? 0 : limit - used;
    };
    spend(budget.wall_time_ms, usage.wall_time_ms);
    spend(budget.model_tokens, usage.model_tokens);
    spend(budget.max_core_steps, usage.core_steps);
    return budget;
}

// These lower-case names go into transitions and into ambiguous-effect messages; a value outside
// the enum maps to failed.
const char* state_name(ProgramTerminalStatus status) {
    switch (status) {
    case ProgramTerminalStatus::Completed: return "completed";
    case ProgramTerminalStatus::Interrupted: return "interrupted";
    case ProgramTerminalStatus::Cancelled: return "cancelled";
    case ProgramTerminalStatus::BudgetExhausted: return "budget_exhausted";
    case ProgramTerminalStatus::TimedOut: return "timed_out";
    case ProgramTerminalStatus::Failed: return "failed";
    case ProgramTerminalStatus::AmbiguousEffect: return "ambiguous_effect";
    case ProgramTerminalStatus::CheckpointIncompatible: return "checkpoint_incompatible";
    }
    return "failed";
}

}  // namespace

// --- the scheduler ------------------------------------------------------------

// What the runtime knows of a run between its attempts.
struct RunRecord {
    std::string owner_scope;
    std::string version_id;
    // Cut to the program's ceiling once at begin; every resume of the run gets this same budget
    // again.
    RunBudget budget;
    // The newest attempt; resume replaces it, so close cancels only the latest attempt of each
    // run.
    std::shared_ptr<RunAttempt> current;
    std::optional<ProgramTerminalStatus> status;  // of the last attempt that ended
    std::string pending_id;                       // of the interrupt it ended with
};

// Held by shared_ptr so posted tasks keep it alive, while queued-cancel callbacks hold it only
// weakly.
struct ProgramRuntime::Scheduler : std::enable_shared_from_this<Scheduler> {
    explicit Scheduler(RuntimeConfig config) : config(std::move(config)) {}

    // Ends a queued job as soon as its own or its caller's token is cancelled.
    struct CancelWhileQueued {
        // The callbacks stay registered while the job holding this exists; after the job has left
        // the queue, a cancel reaches drop_queued, which then finds nothing and returns.
        std::optional<std::stop_callback<std::function<void()>>> own;
        std::optional<std::stop_callback<std::function<void()>>> outside;
    };

    struct Job {
        std::shared_ptr<RunAttempt> attempt;
        json input;
        std::optional<json> resume_value;
        RunBudget budget;
        std::string trace_id;
        std::string owner_scope;
        // Started from inside one of this runtime's runs, whose slot it uses:
        // waiting for a slot of its own could wait on its caller forever.
        bool nested = false;
        std::shared_ptr<CancelWhileQueued> cancel_while_queued;
    };

    const RuntimeConfig config;
    std::mutex mutex;  // guards what follows
    std::map<std::string, RunRecord, std::less<>> runs;
    std::deque<Job> waiting;
    // Slots in use. A slot passes straight from a finished job to the next queued one without this
    // count dropping.
    std::uint64_t running = 0;
    // Run ids are numbered from 1 in the order runs begin.
    std::uint64_t next_run = 0;
    // Never cleared once set: begin and resume throw, and nothing queued or dispatched afterwards
    // runs.
    bool closed = false;

    // The result's remaining budget is the job's budget minus this usage; sealing happens here, so
    // a result that cannot be sealed surfaces as an exception from this call.
    ProgramResult make_result(const Job& job, ProgramTerminalStatus status, json output, ProgramUsage usage,
                              std::vector<std::string> trace, std::optional<ProgramFailure> failure) const {
        return ProgramResult::create({status, job.attempt->run_id, job.attempt->version_id, std::move(output), usage,
                                      remaining(job.budget, usage), std::move(trace), std::move(failure)});
    }

    // The result of a graph that ran to its end: its effects happened. When
    // what it produced cannot be sealed into a result (a value that is not
    // JSON, nested too deep, too large), the result says exactly that, as an
    // ambiguous effect: not a failure that a caller would retry, repeating
    // the effects, nor a completion that silently lost the output.
    ProgramResult graph_result(const Job& job, ProgramTerminalStatus status, json output, ProgramUsage usage,
                               const std::vector<std::string>& trace, std::optional<ProgramFailure> failure) const {
        try {
            return make_result(job, status, std::move(output), usage, trace, std::move(failure));
        } catch (const std::invalid_argument& error) {
            // The fallback keeps usage and trace but replaces the output with null.
            return make_result(job, ProgramTerminalStatus::AmbiguousEffect, json(), usage, trace,
                               ProgramFailure{"output_not_recorded",
                                              std::string("the graph ran to its end (") + state_name(status) +
                                                  ") but its output cannot be recorded: " + error.what(),
                                              "", "", 0, json()});
        }
    }

    // Reports the attempt as Cancelled with empty usage and trace, for jobs whose graph never ran.
    ProgramResult stopped_result(const Job& job, const char* why) const {
        return make_result(job, ProgramTerminalStatus::Cancelled, json(), {}, {},
                           ProgramFailure{"cancelled", why, "", "", 0, json()});
    }

    // Every transition carries the run id, attempt number and state, and goes to the transition
    // store from the runtime's config.
    void record(const std::string& run_id, std::uint64_t attempt, const char* state) {
        config.transitions->append(run_id, json{{"run_id", run_id}, {"attempt", attempt}, {"state", state}});
    }

    // Whether the calling thread works for a run of this runtime that is going:
    // its run's token is one the attempt's token cancels.
    bool called_from_a_run() {
        // A thread outside any run's cancellation scope is never nested.
        const std::shared_ptr<core::CancelToken>& caller = core::RunCancellationScope::current();
        if (!caller) return false;
        std::lock_guard lock(mutex);
        return std::ranges::any_of(runs, [&](const auto& entry) {
            // Runs whose last attempt has ended are skipped, since their status is set.
            return !entry.second.status && entry.second.current->token->reaches(*caller);
        });
    }

    // Queues a job; it starts at once when a scheduler slot is free, or when it is nested.
    void submit(Job job) {
        // Nested jobs bypass both the queue and the slot count, so holds_slot is false and
        // conclude frees nothing for them.
        if (job.nested) {
            dispatch(std::move(job), false);
            return;
        }
        const auto watch = std::make_shared<CancelWhileQueued>();
        const std::shared_ptr<RunAttempt> attempt = job.attempt;
        bool queued = false;
        {
            std::lock_guard lock(mutex);
            // A job waits only while the runtime is open and every slot is taken: with
            // scheduler_threads 4 and running 4, the fifth job queues. After close, the job is
            // neither queued nor counted, and dispatch ends it.
            queued = !closed && running >= config.scheduler_threads;
            if (queued) {
                job.cancel_while_queued = watch;
                waiting.push_back(std::move(job));
            } else if (!closed) {
                ++running;
            }
        }
        if (queued) {  // a cancellation from now on ends it where it waits
            // The callback holds the scheduler weakly, so it does nothing once the scheduler is
            // gone, and holds the attempt to find its job in the queue.
            const std::function<void()> drop = [weak = weak_from_this(), attempt] {
                if (const auto self = weak.lock()) self->drop_queued(*attempt);
            };
            // Registered after the lock is released, because drop_queued takes the mutex.
            // std::stop_callback runs drop at once when the token is already stopped, so a cancel
            // that came before this point still ends the job.
            watch->own.emplace(attempt->token->stop_token(), drop);
            if (attempt->outside_token) watch->outside.emplace(attempt->outside_token->stop_token(), drop);
            return;
        }
        dispatch(std::move(job), true);
    }

    // Finds the job by attempt identity; once the job has left the queue, whether dispatched or
    // taken by close, the call does nothing, so this path concludes a job at most once.
    void drop_queued(const RunAttempt& attempt) {
        std::optional<Job> dropped;
        {
            std::lock_guard lock(mutex);
            const auto found = std::ranges::find_if(waiting, [&](const Job& job) { return job.attempt.get() == &attempt; });
            if (found == waiting.end()) return;
            dropped = std::move(*found);
            waiting.erase(found);
        }
        // The job never held a slot, so conclude neither frees one nor starts the next job.
        conclude(*dropped, stopped_result(*dropped, "the run was cancelled before it started"), false, false);
    }

    // holds_slot tells conclude whether it must pass on or free a slot.
    void dispatch(Job job, bool holds_slot) {
        auto self = shared_from_this();
        bool closed_now;
        {
            std::lock_guard lock(mutex);
            closed_now = closed;
        }
        // A job dispatched after close ends as Cancelled without running.
        if (closed_now) {
            conclude(job, stopped_result(job, "the program host was shut down before the run started"), false, false);
            return;
        }
        // The task owns the job and a strong reference to the scheduler, so the scheduler lives
        // until every posted run has concluded.
        core::Runtime::instance().awaitable_runs().post([self, job = std::move(job), holds_slot]() mutable {
            bool ran = false;
            ProgramResult result = self->execute(job, ran);
            self->conclude(job, std::move(result), holds_slot, ran);
        });
    }

    // Records how the attempt ended, tells its waiters and starts the next job.
    // A resume whose graph never ran leaves the run waiting on the same interrupt.
    void conclude(const Job& job, ProgramResult result, bool held_slot, bool graph_ran) {
        std::optional<Job> next;
        {
            std::lock_guard lock(mutex);
            if (const auto found = runs.find(job.attempt->run_id); found != runs.end()) {
                // A resume whose graph never ran, because it was cancelled first or failed before
                // starting, keeps the run Interrupted, so it can be resumed again with the same
                // pending id.
                const bool still_waiting = job.resume_value && !graph_ran;
                found->second.status = still_waiting ? ProgramTerminalStatus::Interrupted : result.status();
                // Only an interrupted result replaces pending_id; execute puts the checkpoint id
                // in that output member.
                if (result.status() == ProgramTerminalStatus::Interrupted)
                    found->second.pending_id = result.output().value("pending_id", std::string());
            }
            if (held_slot) {
                // The finishing job's slot goes straight to the oldest queued job, leaving running
                // unchanged; the slot is freed only when the queue is empty or the runtime has
                // closed.
                if (!waiting.empty() && !closed) {
                    next = std::move(waiting.front());
                    waiting.pop_front();
                } else {
                    --running;
                }
            }
        }
        // The run's status is updated before finish wakes any waiter, so a waiter that resumes at
        // once already finds the run Interrupted.
        record(job.attempt->run_id, job.attempt->attempt, state_name(result.status()));
        job.attempt->finish(std::move(result));
        // Dispatching last and outside the lock lets dispatch take the mutex itself.
        if (next) dispatch(std::move(*next), true);
    }

    // `graph_ran` is set once the graph is asked to run or resume.
    ProgramResult execute(const Job& job, bool& graph_ran) {
        const Clock::time_point started = Clock::now();
        graph::RunRequest request;
        graph::RunConfig& run = request.config;
        graph::RunMetadata& metadata = request.metadata;
        ProgramUsage usage;
        usage.peak_concurrency = 1;
        // Wall time is always measured; tokens and steps are counted only from a returned graph
        // result, and a negative token total reads as 0.
        auto used = [&](const graph::RunResult* result) {
            usage.wall_time_ms = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
            if (result) {
                usage.model_tokens = static_cast<std::uint64_t>(std::max(0, result->usage.total_tokens));
                usage.core_steps = result->execution_trace.size();
            }
            return usage;
        };
        try {
            // The bundle's entry definition picks the sealed definition whose engine the catalog
            // supplies together with the runtime's checkpoint store.
            const AdmittedProgram program = config.catalog->find(job.attempt->version_id);
            const std::string entry = program.bundle.entry_definition();
            const auto definitions = program.bundle.sealed_core_definitions();
            const auto definition = std::ranges::find(definitions, entry, &SealedCoreDefinition::name);
            const std::shared_ptr<graph::GraphEngine> engine = config.catalog->engine(*definition, config.checkpoints);

            run.thread_id = job.attempt->run_id;
            run.input = job.input;
            // A limit of 0 means the engine default of 50 steps; larger limits are clamped to the
            // int32 range, so 3000000000 becomes 2147483647.
            run.max_steps = job.budget.max_core_steps == 0
                                ? kDefaultMaxSteps
                                : static_cast<std::int32_t>(std::min<std::uint64_t>(
                                      job.budget.max_core_steps, std::numeric_limits<std::int32_t>::max()));
            // The attempt's token stops the graph, while the caller's token travels separately as
            // the budget cancel token.
            run.cancel_token = job.attempt->token;
            run.model_token_budget = job.budget.model_tokens;
            metadata.trace_id = job.trace_id;
            metadata.run_id = job.attempt->run_id;
            metadata.owner_scope = job.owner_scope;
            metadata.budget_cancel_token = job.attempt->outside_token;
            // A wall-time budget of 0 sets no timeout.
            if (job.budget.wall_time_ms != 0) metadata.set_timeout_ms(job.budget.wall_time_ms);
            if (job.resume_value) request.resume = graph::ResumeRequest::latest(*job.resume_value);
            // Checked last before running, so a cancel that arrived while queued or during setup
            // ends the attempt with graph_ran still false.
            if (job.attempt->cancelled()) return stopped_result(job, "the run was cancelled before it started");

            // Set before the call, so an exception thrown by the run itself still counts as the
            // graph having run.
            graph_ran = true;
            graph::RunResult result = engine->run(request);
            result.copy_lists_in();  // a program's result holds its output whole
            used(&result);
            if (result.interrupted) {
                // The interrupt's node, value and checkpoint id form the output, and conclude
                // stores the checkpoint id as the run's pending_id.
                json output{{"node", result.interrupt_node},
                            {"value", result.interrupt_value},
                            {"pending_id", result.checkpoint_id}};
                return graph_result(job, ProgramTerminalStatus::Interrupted, std::move(output), usage,
                                    result.execution_trace, std::nullopt);
            }
            // Running out of core steps keeps the partial output and trace and ends the run as
            // BudgetExhausted.
            if (result.max_steps_exhausted())
                return graph_result(job, ProgramTerminalStatus::BudgetExhausted, result.output, usage,
                                    result.execution_trace,
                                   ProgramFailure{"core_steps_exhausted",
                                                  "the run took more than " + std::to_string(run.max_steps) + " steps",
                                                  "", "", 0, json()});
            return graph_result(job, ProgramTerminalStatus::Completed, result.output, usage, result.execution_trace,
                                std::nullopt);
        } catch (const std::exception& error) {
            // No graph result exists here, so only wall time is counted.
            used(nullptr);
            const auto* node_error = dynamic_cast<const graph::NodeExecutionError*>(&error);
            // A node failure adds the node's name and attempt count, and a negative count reads as
            // 0.
            ProgramFailure failure{"run_failed", error.what(), "", node_error ? node_error->node_name() : "",
                                   node_error ? static_cast<std::uint32_t>(std::max(0, node_error->attempts())) : 0,
                                   json()};
            ProgramTerminalStatus status = ProgramTerminalStatus::Failed;
            // Cancellation decides first: any failure after either token was cancelled counts as
            // Cancelled. A RunStopped for a deadline becomes TimedOut, and anything else is
            // Failed.
            if (job.attempt->cancelled()) {
                status = ProgramTerminalStatus::Cancelled;
                failure.code = "cancelled";
            } else if (const auto* stop = dynamic_cast<const core::RunStopped*>(&error);
                       stop != nullptr && stop->reason() == core::StopReason::deadline) {
                status = ProgramTerminalStatus::TimedOut;
                failure.code = "wall_time_exceeded";
            }
            // Failures carry no output and no trace.
            return make_result(job, status, json(), usage, {}, std::move(failure));
        }
    }

    ProgramHandle begin(std::string_view owner_scope, const ProgramVersion& version, ProgramInvocation invocation) {
        // Only the version's own owner scope may run it.
        if (version.ownership_scope() != owner_scope)
            throw std::invalid_argument("program version " + core::quote(version.id()) + " belongs to another owner");
        const AdmittedProgram program = config.catalog->find(version.id());
        Job job;
        job.budget = within_ceiling(invocation.budget, program.ceiling);
        job.input = std::move(invocation.input);
        job.trace_id = std::move(invocation.trace_id);
        job.owner_scope = std::string(owner_scope);
        {
            std::lock_guard lock(mutex);
            if (closed) throw std::runtime_error("the program runtime is shut down");
            // The id is taken and the record stored under the lock, so two begins never share an
            // id and resume can find the run as soon as begin returns.
            const std::string run_id = "program-run-" + std::to_string(++next_run);
            job.attempt = std::make_shared<RunAttempt>(run_id, version.id(), 1, std::move(invocation.cancel_token));
            runs.emplace(run_id, RunRecord{job.owner_scope, version.id(), job.budget, job.attempt, std::nullopt, ""});
        }
        // Appended before the job is submitted, so started always precedes the terminal
        // transition.
        record(job.attempt->run_id, 1, "started");
        job.nested = called_from_a_run();
        ProgramHandle handle(job.attempt);
        submit(std::move(job));
        return handle;
    }

    ProgramHandle resume(std::string_view owner_scope, std::string_view run_id, ProgramResume resume) {
        Job job;
        {
            std::lock_guard lock(mutex);
            if (closed) throw std::runtime_error("the program runtime is shut down");
            const auto found = runs.find(run_id);
            // An unknown run and another owner's run give the same error.
            if (found == runs.end() || found->second.owner_scope != owner_scope)
                throw std::invalid_argument("no program run " + core::quote(run_id) + " for this owner");
            RunRecord& record = found->second;
            // Only a run whose last attempt ended Interrupted, with no attempt going, can be
            // resumed.
            if (record.status != ProgramTerminalStatus::Interrupted)
                throw std::invalid_argument("program run " + core::quote(run_id) + " is not interrupted");
            // An empty pending id resumes whichever interrupt the run waits on.
            if (!resume.pending_id.empty() && resume.pending_id != record.pending_id)
                throw std::invalid_argument("pending id " + core::quote(resume.pending_id) + " is not the one run " +
                                            core::quote(run_id) + " waits on");
            job.attempt = std::make_shared<RunAttempt>(std::string(run_id), record.version_id,
                                                       record.current->attempt + 1, std::move(resume.cancel_token));
            record.current = job.attempt;
            record.status.reset();  // going again: a second resume must wait for this one
            job.budget = record.budget;
        }
        job.resume_value = std::move(resume.value);
        job.trace_id = std::move(resume.trace_id);
        job.owner_scope = std::string(owner_scope);
        record(job.attempt->run_id, job.attempt->attempt, "resumed");
        job.nested = called_from_a_run();
        ProgramHandle handle(job.attempt);
        submit(std::move(job));
        return handle;
    }

    // Sets closed so nothing new starts, and empties the queue so the callbacks fired by the
    // cancels below find nothing to drop. It then cancels each run's latest attempt and concludes
    // each dropped job exactly once.
    void close() {
        std::deque<Job> dropped;
        std::vector<std::shared_ptr<RunAttempt>> going;
        {
            std::lock_guard lock(mutex);
            closed = true;
            dropped.swap(waiting);
            for (auto& [id, record] : runs) going.push_back(record.current);
        }
        // cancel does nothing for attempts that have already ended.
        for (const auto& attempt : going) attempt->cancel();
        for (const Job& job : dropped)
            conclude(job, stopped_result(job, "the program host was shut down before the run started"), false, false);
    }
};

ProgramRuntime::ProgramRuntime(RuntimeConfig config) {
    if (!config.catalog || !config.checkpoints || !config.transitions)
        throw std::invalid_argument("a program runtime needs a catalog, a checkpoint store and a transition store");
    // Bounds how many non-nested jobs run at once.
    if (config.scheduler_threads == 0 || config.scheduler_threads > 1024)
        throw std::invalid_argument("scheduler_threads must be between 1 and 1024");
    scheduler_ = std::make_shared<Scheduler>(std::move(config));
}

// Closing does not wait: running attempts are cancelled and conclude on their executor threads,
// which keep the scheduler alive.
ProgramRuntime::~ProgramRuntime() { scheduler_->close(); }

ProgramResult ProgramRuntime::run(std::string_view owner_scope, const ProgramVersion& version,
                                  ProgramInvocation invocation) {
    // Blocks the calling thread until the attempt ends.
    return scheduler_->begin(owner_scope, version, std::move(invocation)).wait();
}

ProgramHandle ProgramRuntime::start(std::string_view owner_scope, const ProgramVersion& version,
                                    ProgramInvocation invocation) {
    return scheduler_->begin(owner_scope, version, std::move(invocation));
}

ProgramHandle ProgramRuntime::resume(std::string_view owner_scope, std::string_view run_id, ProgramResume resume) {
    return scheduler_->resume(owner_scope, run_id, std::move(resume));
}

}  // namespace tovaline::program
