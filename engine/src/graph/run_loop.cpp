// The superstep run loop. Every task of a step reads the state as it was when
// the step began (nothing writes to it while tasks run); their writes are
// applied together at the step's end, task by task in task order, so a run is
// deterministic whatever the nodes do meanwhile. See docs/engine.md.
#include "run_loop.hpp"
#include "run_checkpointer.hpp"
#include "run_limits.hpp"
#include "task_runner.hpp"
#include "thread_spare_block.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <limits>
#include <stdexcept>

#include "tovaline/core/message_text.hpp"
#include "tovaline/core/run_cancellation.hpp"
#include "tovaline/graph/errors.hpp"
#include "tovaline/graph/resume_writers.hpp"
#include "tovaline/graph/thread_refusals.hpp"

namespace tovaline::graph {

namespace {
constexpr std::string_view kLaterTaskMark = ":task-";
}

std::string nested_thread_id(const std::string& thread_id, const std::string& node, std::uint32_t ordinal) {
    std::string id = thread_id + "/" + node;
    if (ordinal > 0) id += std::string(kLaterTaskMark) + std::to_string(ordinal);
    return id;
}

bool is_nested_thread(std::string_view nested, const std::string& thread_id, const std::string& node) {
    const std::string first = nested_thread_id(thread_id, node);
    if (nested.substr(0, first.size()) != first) return false;
    std::string_view rest = nested.substr(first.size());
    if (rest.empty()) return true;
    if (rest.substr(0, kLaterTaskMark.size()) != kLaterTaskMark) return false;
    rest.remove_prefix(kLaterTaskMark.size());
    return !rest.empty() && rest.front() != '0' &&
           std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// ---- the run loop ------------------------------------------------------------

namespace {

// The settings of `config` without its input, which only the run's start reads.
RunConfig settings_of(const RunConfig& config) {
    RunConfig kept;
    kept.thread_id = config.thread_id;
    kept.max_steps = config.max_steps;
    kept.stream_mode = config.stream_mode;
    kept.cancel_token = config.cancel_token;
    kept.usage = config.usage;
    kept.model_token_budget = config.model_token_budget;
    kept.resume_if_exists = config.resume_if_exists;
    return kept;
}

// A run's step vectors: the step's tasks (here rather than on the run's stack:
// tasks on helper threads read them), the next step's while a step ends, and
// the outcomes, kept from step to step so that a step allocates none once the
// run's widest step has run. A run leaves their room, emptied, to the next run
// on its thread, so that a run's first steps allocate none either.
struct StepStorage {
    std::vector<Task> tasks;
    std::vector<Task> next;
    std::vector<TaskOutcome> outcomes;

    // Empties the vectors for the thread's next run; false, leaving them as
    // they are, when a wide step left more room than is worth keeping.
    bool empty_for_next_run() noexcept {
        constexpr std::size_t kMostKept = 64;
        if (tasks.capacity() > kMostKept || next.capacity() > kMostKept || outcomes.capacity() > kMostKept) return false;
        tasks.clear();
        next.clear();
        outcomes.clear();
        return true;
    }
};

// Always made shared (run_graph), in memory its thread keeps from run to run
// (thread_spare_block.hpp): a step's tasks on helper threads share the
// loop, and with it everything they read (the state, the contexts, the stream,
// and through the attachments' owner the graph). They never read the caller's
// frame: a caller that gave up on the run (Ctrl-C) unwinds without waiting
// for them, and what they return later lands in a loop nobody reads.
class RunLoop : public std::enable_shared_from_this<RunLoop> {
public:
    // `input_to_take`: config.input itself when the caller handed it over, else null.
    RunLoop(const CompiledGraph& graph, const RunConfig& config, json* input_to_take, const RunMetadata& metadata,
            const EventSink* sink, RunAttachments&& attachments, const ResumePoint* resume)
        : graph_(graph), input_(config.input), input_to_take_(input_to_take), config_(settings_of(config)), metadata_(metadata), sink_(sink),
          attachments_(std::move(attachments)), resume_(resume),
          writer_(graph.channels, attachments_.checkpoints != nullptr), limits_(config_, metadata_, attachments_.token_watches_deadline),
          checkpoints_(graph, attachments_.checkpoints, attachments_.claim.get(), config_.thread_id,
                       attachments_.extensions.get<RunObserver>(), metadata_, config_.cancel_token) {
        ctx_.identity.thread_id = config.thread_id;
        ctx_.identity.run_id = metadata.run_id;
        ctx_.identity.trace_id = metadata.trace_id;
        ctx_.identity.owner_scope = metadata.owner_scope;
        ctx_.identity.stream_mode = static_cast<std::uint8_t>(config.stream_mode);
        ctx_.stop.cancel_token = limits_.token();
        ctx_.stop.budget_cancel_token = metadata.budget_cancel_token;
        ctx_.stop.deadline = metadata.deadline;
        ctx_.stop.model_token_budget = config.model_token_budget;
        RunContext::Services& services = ctx_.services;
        services.store = attachments_.store;
        services.checkpoints = attachments_.checkpoints;
        services.claim = attachments_.claim;
        services.usage = attachments_.usage ? attachments_.usage : std::make_shared<UsageAccumulator>();
        services.caller_usage = config.usage;
        services.extensions = attachments_.extensions;
        services.node_interceptors = attachments_.node_interceptors;
        if (sink_ != nullptr) {
            // Its own copy of the caller's sink: tasks on helper threads call it.
            node_sink_ = [this, sink = *sink_](const GraphEvent& event) {
                StreamMode flag = event.type == GraphEvent::Type::LLM_TOKEN       ? StreamMode::TOKENS
                                  : event.type == GraphEvent::Type::CHANNEL_WRITE ? StreamMode::UPDATES
                                                                                  : StreamMode::EVENTS;
                if (admits(config_.stream_mode, flag) && !given_up_.load(std::memory_order_acquire)) sink(event);
            };
        }
    }

    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // Only the room of the step vectors goes on to the next run: they are
    // emptied first, and no task of this run reads them any more (each held the loop).
    ~RunLoop() {
        if (steps_.empty_for_next_run()) ThreadSpare<StepStorage>::keep(std::move(steps_));
    }

    // What the run saved reaches stable storage before the caller hears how it ended.
    RunResult run() {
        // Blocking work below the graph done on this thread (a store) hears the run's one token.
        core::RunCancellationScope cancellation(limits_.token());
        ctx_.services.run = weak_from_this();
        RunResult result = failing_after_last_saves([&] { return run_steps(); });
        failing_after_last_saves([&] {
            checkpoints_.sync();
            end_if_cut_short();  // the sync is made again, as one of the stopped run's last saves
        });
        return result;
    }

    RunResult run_steps() {
        if (config_.max_steps < 0) throw std::invalid_argument("max_steps must not be negative");
        std::vector<Task>& tasks = steps_.tasks;
        if (resume_ != nullptr) {
            tasks = continue_from(*resume_);
            apply_input();
        } else {
            if (config_.resume_if_exists) {
                if (auto latest = loaded([&] { return checkpoints_.continue_latest(); })) {
                    refuse_turn_on_pause(*latest);
                    barriers_ = latest->barrier_state;
                    step_ = static_cast<std::int32_t>(latest->step + 1);
                    writer_.restore(std::move(*latest));  // its values move into the state, not copied
                }
            }
            apply_input();
            start_tasks(graph_, writer_.state, barriers_, tasks);
            save_checkpoint(checkpoint::CheckpointPhase::Before, tasks, start_node_name(), "input", step_ - 1);
            end_if_cut_short();
        }

        bool exhausted = false;
        std::int32_t steps_run = 0;
        // Most runs pass each node about once: one allocation for the trace, not one per doubling.
        trace_.reserve(graph_.nodes.size());
        while (!tasks.empty()) {
            limits_.check(step_);
            if (steps_run >= config_.max_steps) {
                exhausted = true;
                break;
            }
            // Step numbers count in 32 bits; the step after this one must have a number too.
            if (step_ == std::numeric_limits<std::int32_t>::max()) {
                throw std::runtime_error("thread " + core::quote(config_.thread_id) +
                                         " has no step numbers left (step " +
                                         std::to_string(step_) + ")");
            }
            ctx_.identity.step = step_;
            if (resumed_) resumed_->ctx.identity.step = step_;
            // The step a resume continues was already paused before: it runs now.
            if (!resumed_ || resumed_->answered.empty()) {
                if (auto paused = first_of(tasks, &CompiledGraph::interrupts_before, graph_.interrupt_before); paused >= 0) {
                    return interrupted_before(tasks, static_cast<std::size_t>(paused));
                }
            }

            std::vector<TaskOutcome>& outcomes = run_step(tasks);
            if (resumed_) {
                resumed_->answered.clear();
                resumed_->kept.clear();
            }
            // One look at the stop decides how the step ends: a stop that lands
            // after it is heard by the step's save below, which keeps the step.
            const bool stopped = limits_.stopped();
            // One look at the outcomes: most steps have neither a failure nor a pause to handle.
            bool failed = false;
            bool paused = false;
            for (const TaskOutcome& outcome : outcomes) {
                failed = failed || outcome.error;
                paused = paused || outcome.interrupt;
            }
            if (stopped || failed) {
                // The run may have stopped already: what it finished is still
                // saved, waiting for a busy database, unless its caller cancels.
                checkpoints_.keep_finished_on_failure(tasks, outcomes, step_);
                report_failed_last_saves();
            }
            if (stopped) {
                // A failure that ends the run at once stopped it: that failure
                // (a Python KeyboardInterrupt) is what the caller hears, not the stop.
                fail_on_error(tasks, outcomes, Reported::ending_the_run);
                // A node that spends the model-token budget cancels the budget token
                // itself: its error, which names the node and the counts, is the
                // reason. The calls the budget cut short say only that they stopped.
                if (limits_.reason() == core::StopReason::budget) fail_on_error(tasks, outcomes, Reported::not_stops);
                limits_.check(step_);
            }
            // A failure outranks a pause: the run must not look paused when a node failed.
            if (failed) fail_on_error(tasks, outcomes, Reported::any);
            if (paused) return handle_interrupt(tasks, outcomes);

            for (const auto& task : tasks) {
                if (wants(StreamMode::EVENTS)) emit(GraphEvent::Type::NODE_END, node_name(task), json{{"step", step_}}, StreamMode::EVENTS);
                trace_.push_back(node_name(task));
            }
            apply_writes(tasks, outcomes);
            std::vector<Task>& next = route(tasks, outcomes);
            emit_step_summary(tasks, next);

            const int paused_after = first_of(tasks, &CompiledGraph::interrupts_after, graph_.interrupt_after);
            const bool pause = paused_after >= 0 && !next.empty();
            const std::string paused_node = pause ? node_name(tasks[static_cast<std::size_t>(paused_after)]) : std::string();
            // A stop heard during this save still keeps the step (see save_step).
            // The run's final save (it completes, pauses or runs out of steps) ends its claim.
            const bool last = pause || next.empty() || steps_run + 1 >= config_.max_steps;
            checkpoints_.save_step(pause ? checkpoint::CheckpointPhase::NodeInterrupt
                                         : (next.empty() ? checkpoint::CheckpointPhase::Completed
                                                         : checkpoint::CheckpointPhase::After),
                                   next, pause ? paused_node : last_node(tasks), step_, writer_, barriers_, last);
            report_failed_last_saves();
            end_if_cut_short();
            tasks.swap(next);  // each keeps its storage for the steps to come
            ++step_;
            ++steps_run;
            if (pause) {
                RunResult result = finish(false);
                result.interrupted = true;
                result.interrupt_node = paused_node;
                emit(GraphEvent::Type::INTERRUPT, result.interrupt_node, json{{"reason", "interrupt_after"}, {"value", nullptr}},
                     StreamMode::EVENTS);
                return result;
            }
        }
        return finish(exhausted);
    }

private:
    // A new turn (new input) started on top of a pause would leave the pause
    // unanswered (a model's tool calls without their results, say), which the
    // next model call refuses: the pause is answered by resume() instead, or
    // settled. A run without input only runs the graph again on the state.
    void refuse_turn_on_pause(const checkpoint::Checkpoint& latest) const {
        if (latest.interrupt_phase != checkpoint::CheckpointPhase::NodeInterrupt || latest.next_nodes.empty()) return;
        if (input_.is_null() || (input_.is_object() && input_.empty())) return;
        throw ThreadPaused(config_.thread_id, latest.current_node, latest.id);
    }

    const std::string& node_name(const Task& task) const { return graph_.nodes[static_cast<std::size_t>(task.node)].name; }
    const std::string& last_node(const std::vector<Task>& tasks) const {
        static const std::string none;
        return tasks.empty() ? none : node_name(tasks.back());
    }

    // The position of the first task whose node has `flag`, or -1. `named`:
    // the nodes the flag was set for, which most graphs name none of.
    int first_of(const std::vector<Task>& tasks, bool (CompiledGraph::*flag)(int) const noexcept,
                 const std::vector<std::string>& named) const {
        if (named.empty()) return -1;
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            if ((graph_.*flag)(tasks[i].node)) return static_cast<int>(i);
        }
        return -1;
    }

    // Restores a saved checkpoint and returns the tasks it had next. The task
    // that paused (if the checkpoint is a pause) gets the resume value; the
    // step's tasks that had finished are taken from their pending writes.
    std::vector<Task> continue_from(const ResumePoint& point) {
        const checkpoint::Checkpoint checkpoint = loaded(point.load);
        resumed_ = std::make_unique<ResumedStep>();
        resumed_->kept = loaded([&] { return checkpoints_.continue_from(checkpoint); });
        writer_.restore(checkpoint);
        barriers_ = checkpoint.barrier_state;
        step_ = static_cast<std::int32_t>(checkpoint.step + 1);

        const checkpoint::CheckpointFacts facts = checkpoint::CheckpointFacts::read(checkpoint.metadata);
        std::vector<Task> tasks;
        const json no_sends;
        const json& sends = facts.sends ? *facts.sends : no_sends;
        const std::size_t sent = sends.is_array() ? sends.size() : 0;
        if (sent > checkpoint.next_nodes.size()) {
            throw std::runtime_error("checkpoint " + core::quote(checkpoint.id) + " lists more sends than next nodes");
        }
        const std::size_t routed = checkpoint.next_nodes.size() - sent;
        for (std::size_t i = 0; i < checkpoint.next_nodes.size(); ++i) {
            const std::string& name = checkpoint.next_nodes[i];
            const int index = graph_.node_index(name);
            if (index < 0) {
                throw std::runtime_error("checkpoint " + core::quote(checkpoint.id) + " continues at " +
                                         core::quote(name) +
                                         ", which is not a node of the graph");
            }
            if (i < routed) {
                tasks.push_back(Task{index, std::nullopt});
            } else {
                tasks.push_back(Task{index, member(sends[i - routed], "input")});
            }
        }

        if (checkpoint.interrupt_phase == checkpoint::CheckpointPhase::NodeInterrupt && facts.paused_task &&
            *facts.paused_task < tasks.size()) {
            mark_resumed_tasks(facts, tasks, *facts.paused_task);
        }
        RunContext& resumed_ctx = resumed_->ctx;
        resumed_ctx = ctx_;
        resumed_ctx.resume.value = point.resume_value;
        resumed_ctx.resume.own_pause = facts.source == "interrupt";
        if (!resumed_->answered.empty() && facts.nested_pause &&
            facts.nested_pause->node == node_name(tasks[*facts.paused_task])) {
            resumed_ctx.resume.nested_checkpoint_id = facts.nested_pause->checkpoint_id;
        }

        apply_resume_writers(point.resume_value);
        return tasks;
    }

    // Which tasks of the paused step read the answer. A node that raised
    // NodeInterrupt asked the question: only its task. A pause before the step
    // held every task of every node listed in interrupt_before (Sends may reach
    // such a node several times): each of those tasks reads the answer.
    void mark_resumed_tasks(const checkpoint::CheckpointFacts& facts, const std::vector<Task>& tasks, std::size_t paused) {
        std::vector<bool>& answered = resumed_->answered;
        answered.assign(tasks.size(), false);
        answered[paused] = true;
        if (facts.source != "interrupt_before") return;
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            if (graph_.interrupts_before(tasks[i].node)) answered[i] = true;
        }
    }

    // The writes the registered resume writers derive from the human's answer,
    // applied to the restored state before the paused step runs again.
    void apply_resume_writers(const json& answer) {
        if (answer.is_null()) return;
        for (const auto& write : ResumeWriterRegistry::instance().writers()) {
            for (auto& change : (*write)(GraphState(writer_.state), answer)) writer_.apply(std::move(change), "resume value");
        }
    }

    // The pending write that stands for task `index` of this step, if one was
    // kept; asked only while the resumed run's kept results are there.
    const checkpoint::PendingWrite* kept_result(const Task& task, std::size_t index) const {
        const auto& kept = resumed_->kept;
        auto found = kept.find(std::to_string(step_) + "/" + std::to_string(index));
        if (found == kept.end() || found->second.node_name != node_name(task)) return nullptr;
        return &found->second;
    }

    // The run's input into its state: moved when the caller handed it over.
    void apply_input() {
        constexpr std::string_view who = "run input";
        if (input_to_take_ != nullptr) {
            writer_.apply_object(std::move(*input_to_take_), who);
        } else {
            writer_.apply_object(input_, who);
        }
    }

    // Whether events of `flag` reach anyone: a payload is built only then.
    bool wants(StreamMode flag) const noexcept { return sink_ != nullptr && admits(config_.stream_mode, flag); }

    void emit(GraphEvent::Type type, const std::string& node, json data, StreamMode flag) const {
        if (sink_ == nullptr || !admits(config_.stream_mode, flag)) return;
        (*sink_)(GraphEvent{type, node, std::move(data)});
    }

    // The step's outcomes, by task; valid until the next step runs.
    std::vector<TaskOutcome>& run_step(const std::vector<Task>& tasks) {
        for (const auto& task : tasks) {
            if (wants(StreamMode::EVENTS)) emit(GraphEvent::Type::NODE_START, node_name(task), json{{"step", step_}}, StreamMode::EVENTS);
        }
        // The slots of the last step are emptied in place: a chain of one-task
        // steps then neither frees nor appends one per step.
        steps_.outcomes.resize(tasks.size());
        for (TaskOutcome& outcome : steps_.outcomes) outcome.reset();
        // Only a resumed run's first step can have results kept from before:
        // every other step runs all its tasks, with no list of them to make.
        const bool keeps_results = resumed_ && !resumed_->kept.empty();
        if (keeps_results) {
            to_run_.clear();
            for (std::size_t i = 0; i < tasks.size(); ++i) {
                if (const checkpoint::PendingWrite* kept = kept_result(tasks[i], i)) {
                    steps_.outcomes[i].result = RunCheckpointer::result_from(*kept);
                    steps_.outcomes[i].ran = steps_.outcomes[i].reused = true;
                } else {
                    to_run_.push_back(i);
                }
            }
        }
        if (runner_.run(tasks, keeps_results ? &to_run_ : nullptr, steps_.outcomes, context_for_, ctx_.services.run,
                        ended_outcomes_)) {
            return steps_.outcomes;
        }
        // The caller gave up on the stopped run while tasks still ran on
        // helper threads: steps_.outcomes is theirs from now on, and the run goes on
        // to its end with the outcomes of the tasks that had ended.
        given_up_.store(true, std::memory_order_release);
        return ended_outcomes_;
    }

    const RunContext& context_for(std::size_t task) const {
        return resumed_ && task < resumed_->answered.size() && resumed_->answered[task] ? resumed_->ctx : ctx_;
    }

    // Ends the run at the first task that paused (one did).
    RunResult handle_interrupt(const std::vector<Task>& tasks, std::vector<TaskOutcome>& outcomes) {
        std::size_t which = 0;
        while (!outcomes[which].interrupt) ++which;
        const NodeInterrupt& interrupt = *outcomes[which].interrupt;
        const std::string& node = node_name(tasks[which]);
        emit(GraphEvent::Type::INTERRUPT, node, json{{"reason", interrupt.reason}, {"value", interrupt.value}},
             StreamMode::EVENTS);
        // The step is not applied: resuming runs it again from the state before
        // it. What the tasks that did finish wrote is kept as pending writes of
        // the checkpoint, so that resuming does not run them twice.
        // A subgraph that paused names its nested run's pause checkpoint: resuming continues the nested run there.
        std::optional<checkpoint::NestedPause> nested_pause;
        if (!interrupt.nested_checkpoint_id.empty()) nested_pause = checkpoint::NestedPause{node, interrupt.nested_checkpoint_id};
        checkpoints_.save_pause(tasks, outcomes, node, step_, writer_, barriers_, which, std::move(nested_pause));
        report_failed_last_saves();
        end_if_cut_short();
        RunResult result = finish(false);
        result.interrupted = true;
        result.interrupt_node = node;
        result.interrupt_value = interrupt.value;
        return result;
    }

    RunResult interrupted_before(const std::vector<Task>& tasks, std::size_t paused) {
        const std::string& name = node_name(tasks[paused]);
        emit(GraphEvent::Type::INTERRUPT, name, json{{"reason", "interrupt_before"}, {"value", nullptr}}, StreamMode::EVENTS);
        save_checkpoint(checkpoint::CheckpointPhase::NodeInterrupt, tasks, name, "interrupt_before", step_ - 1, paused, {},
                        true);
        end_if_cut_short();
        RunResult result = finish(false);
        result.interrupted = true;
        result.interrupt_node = name;
        return result;
    }

    // Which failures of a step fail_on_error reports.
    enum class Reported {
        any,
        not_stops,       // not one that only says the run stopped
        ending_the_run,  // only one that fails the run at once (NotRetryable)
    };

    static bool reports(Reported which, const std::exception_ptr& error) {
        switch (which) {
        case Reported::not_stops: return !caused_by<core::RunStopped>(error);
        case Reported::ending_the_run: return caused_by<NotRetryable>(error);
        default: return true;
        }
    }

    // Throws the first task's failure of those `which` reports.
    void fail_on_error(const std::vector<Task>& tasks, const std::vector<TaskOutcome>& outcomes, Reported which) const {
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            if (!outcomes[i].error || !reports(which, outcomes[i].error)) continue;
            const std::string& node = node_name(tasks[i]);
            std::string what = "unknown error";
            try {
                std::rethrow_exception(outcomes[i].error);
            } catch (const std::exception& e) {
                // The first paragraph: errors from Python nodes append their traceback after a blank line.
                what = e.what();
                what = what.substr(0, what.find("\n\n"));
            } catch (...) {
            }
            emit(GraphEvent::Type::ERROR, node, json{{"message", what}, {"attempts", outcomes[i].attempts}}, StreamMode::EVENTS);
            throw NodeExecutionError("node " + core::quote(node) + " failed after " +
                                     std::to_string(outcomes[i].attempts) +
                                         " attempt(s): " + what,
                                     node, outcomes[i].attempts, outcomes[i].error);
        }
    }

    void apply_writes(const std::vector<Task>& tasks, std::vector<TaskOutcome>& outcomes) {
        const bool updates = sink_ != nullptr && admits(config_.stream_mode, StreamMode::UPDATES);
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            NodeResult& r = outcomes[i].result;
            const std::string& who = graph_.node_labels[static_cast<std::size_t>(tasks[i].node)];
            json written;
            if (updates) {
                written = writes_json(r.writes);
                if (r.command) {
                    for (auto& w : writes_json(r.command->updates)) written.push_back(std::move(w));
                }
            }
            apply_result(writer_, r, who);
            if (updates) {
                emit(GraphEvent::Type::CHANNEL_WRITE, node_name(tasks[i]), json{{"step", step_}, {"writes", std::move(written)}},
                     StreamMode::UPDATES);
            }
        }
    }

    // The next step's tasks; valid until the next step routes.
    std::vector<Task>& route(const std::vector<Task>& tasks, std::vector<TaskOutcome>& outcomes) {
        next_tasks(graph_, writer_.state, barriers_, tasks,
                   [&outcomes](std::size_t i) -> NodeResult& { return outcomes[i].result; }, steps_.next);
        return steps_.next;
    }

    void emit_step_summary(const std::vector<Task>& tasks, const std::vector<Task>& next) const {
        if (sink_ == nullptr) return;
        if (admits(config_.stream_mode, StreamMode::VALUES)) {
            emit(GraphEvent::Type::CHANNEL_WRITE, "", json{{"step", step_}, {"values", writer_.values_object()}},
                 StreamMode::VALUES);
        }
        if (admits(config_.stream_mode, StreamMode::DEBUG)) {
            json ran = json::array();
            json upcoming = json::array();
            for (const auto& task : tasks) ran.push_back(node_name(task));
            for (const auto& task : next) upcoming.push_back(node_name(task));
            emit(GraphEvent::Type::CHANNEL_WRITE, "",
                 json{{"step", step_},
                      {"debug",
                       {{"tasks", std::move(ran)}, {"next", std::move(upcoming)}, {"global_version", writer_.state.global_version}}}},
                 StreamMode::DEBUG);
        }
    }

    std::string save_checkpoint(checkpoint::CheckpointPhase phase, const std::vector<Task>& next, const std::string& current,
                                const char* source, std::int64_t step, std::optional<std::size_t> paused_task = {},
                                std::optional<checkpoint::NestedPause> nested_pause = {}, bool last = false) {
        return checkpoints_.save(phase, next, current, source, step, writer_, barriers_, paused_task,
                                 std::move(nested_pause), last);
    }

    // What `part` of the run returns (made in place, not moved). Should it
    // fail, what the run saved still reaches stable storage before the
    // failure goes on to the caller.
    template <class Part>
    auto failing_after_last_saves(const Part& part) -> decltype(part()) {
        try {
            return part();
        } catch (...) {
            checkpoints_.sync_after_failure();
            report_failed_last_saves();
            throw;
        }
    }

    // A last save that failed while the run stops or fails does not replace
    // the run's own error: an ERROR event says what was not kept and why.
    void report_failed_last_saves() {
        if (!checkpoints_.has_failed_last_saves()) return;
        for (const auto& failed : checkpoints_.take_failed_last_saves()) {
            const std::string what = failed.node.empty() ? "the step's checkpoint was not saved: "
                                                         : "the finished result was not kept: ";
            emit(GraphEvent::Type::ERROR, failed.node, json{{"message", what + failed.message}, {"step", step_}},
                 StreamMode::EVENTS);
        }
    }

    // A save the run's stop cut short ends the run with that stop, not the store's error.
    void end_if_cut_short() const {
        if (checkpoints_.cut_short()) limits_.check(step_);
    }

    // What `load`, a read of the run's store, returns. A read the run's stop
    // cut short (see RunCheckpointer::heard_the_stop) ends the run with that
    // stop, not the store's error.
    template <class Load>
    auto loaded(const Load& load) const -> decltype(load()) {
        try {
            return load();
        } catch (const std::runtime_error&) {
            if (RunCheckpointer::heard_the_stop()) limits_.check(step_);
            throw;
        }
    }

    RunResult finish(bool exhausted) {
        RunResult result;
        // The run is over: no copy, the lists lent on; room for the run's info,
        // whose name no channel may have.
        result.output = writer_.take_values(result.output_lists, 1);
        json info(json::value_t::object);
        members_of(info).reserve(1);
        members_of(info).emplace_back("max_steps_exhausted", exhausted);
        members_of(result.output).emplace_back(RUN_INFO_MEMBER, std::move(info));
        result.checkpoint_id = checkpoints_.parent_id();
        result.execution_trace = std::move(trace_);
        result.usage = ctx_.services.usage->snapshot();
        return result;
    }

    const CompiledGraph& graph_;  // owned by attachments_.owner, or by the caller that always waits
    const json& input_;           // the caller's: read at the start only
    json* const input_to_take_;   // the same, when the caller handed it over; else null
    const RunConfig config_;
    const RunMetadata metadata_;
    const EventSink* sink_;  // the caller's: emit() runs on the run's own thread
    const RunAttachments attachments_;
    const ResumePoint* resume_;
    EventSink node_sink_;
    StateWriter writer_;
    RunLimits limits_;
    RunCheckpointer checkpoints_;
    RunContext ctx_;
    // What a resumed run's first step reads besides the rest: the tasks that read
    // the answer (by position) and the context they run with (the one with the
    // resume value), and the kept results of the step's finished tasks (by task
    // path). No later task sees the answer: emptied once the step has run.
    struct ResumedStep {
        std::vector<bool> answered;
        RunContext ctx;
        std::map<std::string, checkpoint::PendingWrite> kept;
    };
    std::unique_ptr<ResumedStep> resumed_;  // null but for a resumed run
    BarrierProgress barriers_;
    std::int32_t step_ = 0;
    std::vector<std::string> trace_;
    // The steps' tasks and outcomes, in the storage the run before this one on
    // the thread left (see StepStorage).
    StepStorage steps_ = ThreadSpare<StepStorage>::take();
    std::vector<std::size_t> to_run_;  // the tasks of a step that has kept results to run
    // The context of each task of a step, made once for every step.
    const std::function<const RunContext&(std::size_t)> context_for_{
        [this](std::size_t i) -> const RunContext& { return context_for(i); }};
    // Set once the caller gave up on the run: late events go nowhere.
    std::atomic<bool> given_up_{false};
    std::vector<TaskOutcome> ended_outcomes_;  // the given-up step's ended tasks
    // Last: it borrows the members above.
    TaskRunner runner_{graph_, attachments_, limits_, writer_, sink_ != nullptr ? &node_sink_ : nullptr};
};

RunResult run_loop(const CompiledGraph& graph, const RunConfig& config, json* input_to_take, const RunMetadata& metadata,
                   const EventSink* sink, RunAttachments&& attachments, const ResumePoint* resume) {
    return std::allocate_shared<RunLoop>(ThreadSpareAllocator<RunLoop>(), graph, config, input_to_take, metadata, sink,
                                         std::move(attachments), resume)
        ->run();
}

}  // namespace

RunResult run_graph(const CompiledGraph& graph, const RunConfig& config, const RunMetadata& metadata,
                    const EventSink* sink, RunAttachments&& attachments, const ResumePoint* resume) {
    return run_loop(graph, config, nullptr, metadata, sink, std::move(attachments), resume);
}

RunResult run_graph(const CompiledGraph& graph, RunConfig&& config, const RunMetadata& metadata,
                    const EventSink* sink, RunAttachments&& attachments, const ResumePoint* resume) {
    return run_loop(graph, config, &config.input, metadata, sink, std::move(attachments), resume);
}

}  // namespace tovaline::graph
