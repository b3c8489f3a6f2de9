// The superstep executor. Every task of a step reads the state as it was when
// the step began (nothing writes to it while tasks run); their writes are
// applied together at the step's end, task by task in task order, so a run is
// deterministic whatever the nodes do meanwhile. See docs/engine.md.
#include "executor.hpp"
#include "stored_records.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include "tovaline/core/cancellable_wait.hpp"
#include "tovaline/core/message_text.hpp"
#include "tovaline/graph/errors.hpp"
#include "tovaline/graph/resume_writers.hpp"

namespace tovaline::graph {

std::string nested_thread_id(const std::string& thread_id, const std::string& node) { return thread_id + "/" + node; }

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// ---- the run loop ------------------------------------------------------------

namespace {

const RuntimeSettings& no_settings() {
    static const RuntimeSettings none;
    return none;
}

struct Outcome {
    NodeResult result;
    std::exception_ptr error;
    std::optional<NodeInterrupt> interrupt;
    int attempts = 0;
    bool ran = false;     // false when the run stopped before the task began
    bool reused = false;  // taken from a pending write instead of running the node
};

// Whether a node's failure may be tried again: not when it, or the failure that a
// nested run reports as its cause, is marked NotRetryable.
bool retryable(std::exception_ptr failure) {
    while (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const NotRetryable&) {
            return false;
        } catch (const NodeExecutionError& nested) {
            failure = nested.inner();
        } catch (...) {
            return true;
        }
    }
    return true;
}

json writes_json(const std::vector<ChannelWrite>& writes) {
    json out = json::array();
    for (const auto& w : writes) {
        out.push_back({{"channel", w.channel}, {"value", w.value}, {"mode", static_cast<std::int32_t>(w.mode)}});
    }
    return out;
}

std::vector<ChannelWrite> writes_from(const json& stored) {
    std::vector<ChannelWrite> writes;
    if (!stored.is_array()) return writes;
    for (const auto& w : stored) {
        const json& mode = member(w, "mode");
        writes.push_back(ChannelWrite{member(w, "channel").get<std::string>(), member(w, "value"),
                                      mode.is_number_integer() ? static_cast<ChannelWrite::Mode>(mode.get<std::int32_t>())
                                                               : ChannelWrite::Mode::REDUCE});
    }
    return writes;
}

// A finished task's result as kept against a checkpoint, and back.
checkpoint::PendingWrite pending_write(const NodeResult& r, const std::string& node, std::int32_t step, std::size_t index) {
    checkpoint::PendingWrite pending;
    pending.task_id = checkpoint::Checkpoint::generate_id();
    pending.task_path = std::to_string(step) + "/" + std::to_string(index);
    pending.node_name = node;
    pending.writes = writes_json(r.writes);
    if (r.command) pending.command = json{{"goto_node", r.command->goto_node}, {"updates", writes_json(r.command->updates)}};
    pending.sends = json::array();
    for (const auto& send : r.sends) pending.sends.push_back({{"target_node", send.target_node}, {"input", send.input}});
    pending.step = step;
    pending.timestamp = now_ms();
    return pending;
}

NodeResult result_from(const checkpoint::PendingWrite& pending) {
    NodeResult r;
    r.writes = writes_from(pending.writes);
    if (pending.command.is_object()) {
        const json& target = member(pending.command, "goto_node");
        r.command = Command{target.is_string() ? target.get<std::string>() : std::string(),
                            writes_from(member(pending.command, "updates"))};
    }
    if (pending.sends.is_array()) {
        for (const auto& send : pending.sends) {
            r.sends.push_back(Send{member(send, "target_node").get<std::string>(), member(send, "input"), ""});
        }
    }
    return r;
}

class RunLoop {
public:
    RunLoop(const CompiledGraph& graph, const RunConfig& config, const RunMetadata& metadata, const EventSink* sink,
            const RunAttachments& attachments, const ResumePoint* resume)
        : graph_(graph), config_(config), metadata_(metadata), sink_(sink), attachments_(attachments), resume_(resume),
          settings_(attachments.settings ? *attachments.settings : no_settings()),
          writer_(graph.channels) {
        writers_.reserve(graph.nodes.size());
        for (const auto& node : graph.nodes) writers_.push_back("node " + core::quote(node.name));
        ctx_.cancel_token = config.cancel_token;
        ctx_.model_token_budget = config.model_token_budget;
        ctx_.run_id = metadata.run_id;
        ctx_.budget_cancel_token = metadata.budget_cancel_token;
        ctx_.deadline = metadata.deadline;
        ctx_.trace_id = metadata.trace_id;
        ctx_.thread_id = config.thread_id;
        ctx_.stream_mode = static_cast<std::uint8_t>(config.stream_mode);
        ctx_.store = attachments.store;
        ctx_.usage = attachments.usage ? attachments.usage : std::make_shared<UsageAccumulator>();
        ctx_.caller_usage = config.usage;
        ctx_.extensions = attachments.extensions;
        ctx_.node_interceptors = attachments.node_interceptors;
        ctx_.checkpoints = attachments.checkpoints;
        if (sink_ != nullptr) {
            node_sink_ = [this](const GraphEvent& event) {
                StreamMode flag = event.type == GraphEvent::Type::LLM_TOKEN       ? StreamMode::TOKENS
                                  : event.type == GraphEvent::Type::CHANNEL_WRITE ? StreamMode::UPDATES
                                                                                  : StreamMode::EVENTS;
                if (admits(config_.stream_mode, flag)) (*sink_)(event);
            };
        }
    }

    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;
    ~RunLoop() {
        if (attachments_.cache) attachments_.cache->erase(cached_keys_);
    }

    RunResult run() {
        if (config_.max_steps < 0) throw std::invalid_argument("max_steps must not be negative");
        std::vector<Task> tasks;
        if (resume_ != nullptr) {
            tasks = continue_from(*resume_);
            writer_.apply_object(config_.input, "run input");
        } else {
            if (config_.resume_if_exists && attachments_.checkpoints) {
                if (auto latest = attachments_.checkpoints->load_latest(config_.thread_id)) {
                    check_stored(*latest);
                    writer_.restore(*latest);
                    barriers_ = latest->barrier_state;
                    parent_id_ = latest->id;
                    step_ = static_cast<std::int32_t>(latest->step + 1);
                }
            }
            writer_.apply_object(config_.input, "run input");
            tasks = start_tasks(graph_, writer_.state, barriers_);
            save_checkpoint(checkpoint::CheckpointPhase::Before, tasks, START_NODE, "input", step_ - 1);
        }

        bool exhausted = false;
        std::int32_t steps_run = 0;
        while (!tasks.empty()) {
            check_continue();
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
            ctx_.step = resumed_ctx_.step = step_;
            // The step a resume continues was already paused before: it runs now.
            if (resumed_tasks_.empty()) {
                if (auto paused = first_of(tasks, &CompiledGraph::interrupts_before); paused >= 0) {
                    return interrupted_before(tasks, static_cast<std::size_t>(paused));
                }
            }

            std::vector<Outcome> outcomes = run_step(tasks);
            resumed_tasks_.clear();
            pending_.clear();
            keep_finished_on_failure(tasks, outcomes);
            // A node that spends the model-token budget cancels the budget token
            // itself: its error, which names the node and the counts, is the reason.
            if (budget_cancelled()) fail_on_error(tasks, outcomes);
            check_continue();
            // A failure outranks a pause: the run must not look paused when a node failed.
            fail_on_error(tasks, outcomes);
            if (auto result = handle_interrupt(tasks, outcomes)) return std::move(*result);

            for (const auto& task : tasks) {
                emit(GraphEvent::Type::NODE_END, node_name(task), json{{"step", step_}}, StreamMode::EVENTS);
                trace_.push_back(node_name(task));
            }
            apply_writes(tasks, outcomes);
            std::vector<Task> next = route(tasks, outcomes);
            emit_step_summary(tasks, next);

            const int paused_after = first_of(tasks, &CompiledGraph::interrupts_after);
            const bool pause = paused_after >= 0 && !next.empty();
            const std::string paused_node = pause ? node_name(tasks[static_cast<std::size_t>(paused_after)]) : std::string();
            save_checkpoint(pause ? checkpoint::CheckpointPhase::NodeInterrupt
                                  : (next.empty() ? checkpoint::CheckpointPhase::Completed : checkpoint::CheckpointPhase::After),
                            next, pause ? paused_node : last_node(tasks), "loop", step_);
            tasks = std::move(next);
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
    const std::string& node_name(const Task& task) const { return graph_.nodes[static_cast<std::size_t>(task.node)].name; }
    std::string last_node(const std::vector<Task>& tasks) const { return tasks.empty() ? std::string() : node_name(tasks.back()); }

    // The position of the first task whose node has `flag`, or -1.
    int first_of(const std::vector<Task>& tasks, bool (CompiledGraph::*flag)(int) const noexcept) const {
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            if ((graph_.*flag)(tasks[i].node)) return static_cast<int>(i);
        }
        return -1;
    }

    // Restores a saved checkpoint and returns the tasks it had next. The task
    // that paused (if the checkpoint is a pause) gets the resume value; the
    // step's tasks that had finished are taken from their pending writes.
    std::vector<Task> continue_from(const ResumePoint& point) {
        const checkpoint::Checkpoint& checkpoint = point.checkpoint;
        check_stored(checkpoint);
        writer_.restore(checkpoint);
        barriers_ = checkpoint.barrier_state;
        parent_id_ = checkpoint.id;
        step_ = static_cast<std::int32_t>(checkpoint.step + 1);

        std::vector<Task> tasks;
        const json& sends = member(checkpoint.metadata, "sends");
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

        const json& paused = member(checkpoint.metadata, "paused_task");
        if (checkpoint.interrupt_phase == checkpoint::CheckpointPhase::NodeInterrupt && paused.is_number_unsigned() &&
            paused.get<std::size_t>() < tasks.size()) {
            mark_resumed_tasks(checkpoint, tasks, paused.get<std::size_t>());
        }
        resumed_ctx_ = ctx_;
        resumed_ctx_.resume_value = point.resume_value;
        const json& subgraph = member(checkpoint.metadata, "subgraph");
        if (!resumed_tasks_.empty() && member(subgraph, "checkpoint_id").is_string() &&
            member(subgraph, "node") == node_name(tasks[paused.get<std::size_t>()])) {
            resumed_ctx_.resume_checkpoint_id = member(subgraph, "checkpoint_id").get<std::string>();
        }

        if (attachments_.checkpoints) {
            for (auto& write : attachments_.checkpoints->get_writes(config_.thread_id, checkpoint.id)) {
                check_stored(write, checkpoint);
                if (write.step == step_) pending_.emplace(write.task_path, std::move(write));
            }
        }
        apply_resume_writers(point.resume_value);
        return tasks;
    }

    // Which tasks of the paused step read the answer. A node that raised
    // NodeInterrupt asked the question: only its task. A pause before the step
    // held every task of every node listed in interrupt_before (Sends may reach
    // such a node several times): each of those tasks reads the answer.
    void mark_resumed_tasks(const checkpoint::Checkpoint& checkpoint, const std::vector<Task>& tasks, std::size_t paused) {
        resumed_tasks_.assign(tasks.size(), false);
        resumed_tasks_[paused] = true;
        if (member(checkpoint.metadata, "source") != "interrupt_before") return;
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            if (graph_.interrupts_before(tasks[i].node)) resumed_tasks_[i] = true;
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

    // The pending write that stands for task `index` of this step, if one was kept.
    const checkpoint::PendingWrite* kept_result(const Task& task, std::size_t index) const {
        auto found = pending_.find(std::to_string(step_) + "/" + std::to_string(index));
        if (found == pending_.end() || found->second.node_name != node_name(task)) return nullptr;
        return &found->second;
    }

    bool budget_cancelled() const noexcept {
        return metadata_.budget_cancel_token && metadata_.budget_cancel_token->is_cancelled();
    }

    bool stopped() const noexcept {
        return (config_.cancel_token && config_.cancel_token->is_cancelled()) || budget_cancelled() ||
               (metadata_.deadline && std::chrono::steady_clock::now() >= *metadata_.deadline);
    }

    // A cancellation point: throws when the run must stop. Runs twice a step, so
    // the message is built only once the run does stop.
    void check_continue() const {
        if (config_.cancel_token && config_.cancel_token->is_cancelled()) stop_run("run cancelled");
        if (budget_cancelled()) stop_run("run cancelled by its budget token");
        if (metadata_.deadline && std::chrono::steady_clock::now() >= *metadata_.deadline) {
            stop_run("run deadline passed");
        }
    }

    [[noreturn]] void stop_run(const char* reason) const {
        throw std::runtime_error(std::string(reason) + " (thread " + core::quote(config_.thread_id) + ", step " +
                                 std::to_string(step_) + ")");
    }

    void emit(GraphEvent::Type type, const std::string& node, json data, StreamMode flag) const {
        if (sink_ == nullptr || !admits(config_.stream_mode, flag)) return;
        (*sink_)(GraphEvent{type, node, std::move(data)});
    }

    std::vector<Outcome> run_step(const std::vector<Task>& tasks) {
        for (const auto& task : tasks) {
            emit(GraphEvent::Type::NODE_START, node_name(task), json{{"step", step_}}, StreamMode::EVENTS);
        }
        std::vector<Outcome> outcomes(tasks.size());
        std::vector<std::size_t> to_run;
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            if (const checkpoint::PendingWrite* kept = kept_result(tasks[i], i)) {
                outcomes[i].result = result_from(*kept);
                outcomes[i].ran = outcomes[i].reused = true;
            } else {
                to_run.push_back(i);
            }
        }
        if (attachments_.workers && to_run.size() > 1) {
            run_on_workers(tasks, to_run, outcomes);
            return outcomes;
        }
        for (std::size_t i : to_run) {
            Outcome& out = outcomes[i];
            asio::co_spawn(io_, run_task(tasks[i], context_for(i), out), [&out](std::exception_ptr error) {
                if (error && !out.error) out.error = error;
            });
        }
        io_.run();
        io_.restart();
        return outcomes;
    }

    const RunContext& context_for(std::size_t task) const {
        return task < resumed_tasks_.size() && resumed_tasks_[task] ? resumed_ctx_ : ctx_;
    }

    // Runs the tasks at once on the engine's worker pool and waits for all of
    // them. The state they read is not written until every one has finished.
    void run_on_workers(const std::vector<Task>& tasks, const std::vector<std::size_t>& to_run,
                        std::vector<Outcome>& outcomes) {
        std::mutex mutex;
        std::condition_variable all_done;
        std::size_t running = to_run.size();
        for (std::size_t i : to_run) {
            Outcome& out = outcomes[i];
            asio::co_spawn(*attachments_.workers, run_task(tasks[i], context_for(i), out),
                           [&out, &mutex, &all_done, &running](std::exception_ptr error) {
                               std::lock_guard lock(mutex);
                               if (error && !out.error) out.error = error;
                               // Notified under the lock: the waiter owns these and may return at once.
                               if (--running == 0) all_done.notify_all();
                           });
        }
        std::unique_lock lock(mutex);
        all_done.wait(lock, [&] { return running == 0; });
    }

    // Per-node policy installed on the engine, then the engine's default, then
    // the definition's policy for the node, then the definition's own default.
    const RetryPolicy& retry_policy(int index) const {
        const RuntimeSettings& settings = settings_;
        if (auto found = settings.node_retry.find(index); found != settings.node_retry.end()) return found->second;
        if (settings.retry) return *settings.retry;
        const CompiledNode& node = graph_.nodes[static_cast<std::size_t>(index)];
        return node.retry_policy ? *node.retry_policy : graph_.retry_policy;
    }

    // The cache key of a task, or "" when its result must not come from (or go
    // to) the cache: the node is not opted in, the run streams (a replay could
    // not repeat the node's token events), or the task is handed a resume value.
    std::string cache_key(const Task& task, const RunContext& ctx) const {
        const auto& cached = settings_.cached;
        auto policy = cached.find(task.node);
        if (policy == cached.end() || !attachments_.cache || sink_ != nullptr || ctx.resume_value) return {};
        json input{{"channels", writer_.values_object()}, {"send", task.send_input ? *task.send_input : json()}};
        std::string key = policy->second.scope == CacheScope::Reusable ? std::string("*") : run_key_;
        key += '\x1f';
        key += node_name(task);
        key += '\x1f';
        key += policy->second.key_material ? policy->second.key_material(input) : canonical_text(input);
        return key;
    }

    asio::awaitable<void> run_task(const Task& task, const RunContext& ctx, Outcome& out) {
        if (stopped()) co_return;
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
        const GraphState view(writer_.state, task.send_input ? &*task.send_input : nullptr);
        const NodeInput input{&view, &ctx, sink_ != nullptr ? &node_sink_ : nullptr};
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
            if (again && !stopped()) co_await backoff(policy, attempt);
            // A cancellation or the deadline may have cut the wait short: no attempt starts after it.
            if (!again || stopped()) {
                out.error = failure;
                co_return;
            }
        }
    }

    void remember(const std::string& key, const NodeResult& result) {
        attachments_.cache->insert(key, result);
        if (key.front() != '*') {
            std::lock_guard lock(cached_keys_mutex_);
            cached_keys_.push_back(key);
        }
    }

    // Waits before a retry; a cancellation or the deadline cuts it short.
    asio::awaitable<void> backoff(const RetryPolicy& policy, int attempt) {
        double spread = 0.0;
        if (policy.jitter_pct > 0) {
            thread_local std::minstd_rand random{std::random_device{}()};
            spread = std::uniform_real_distribution<double>(-1.0, 1.0)(random);
        }
        const double delay = retry_delay_ms(policy, attempt, spread);
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(delay));
        if (metadata_.deadline) until = std::min(until, *metadata_.deadline);
        std::vector<std::shared_ptr<core::CancelToken>> tokens{config_.cancel_token, metadata_.budget_cancel_token};
        co_await core::wait_until(until, std::move(tokens));
    }

    std::optional<RunResult> handle_interrupt(const std::vector<Task>& tasks, std::vector<Outcome>& outcomes) {
        std::size_t which = outcomes.size();
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            if (outcomes[i].interrupt) {
                which = i;
                break;
            }
        }
        if (which == outcomes.size()) return std::nullopt;
        const NodeInterrupt& interrupt = *outcomes[which].interrupt;
        const std::string& node = node_name(tasks[which]);
        emit(GraphEvent::Type::INTERRUPT, node, json{{"reason", interrupt.reason}, {"value", interrupt.value}},
             StreamMode::EVENTS);
        // The step is not applied: resuming runs it again from the state before
        // it. What the tasks that did finish wrote is kept as pending writes of
        // the checkpoint, so that resuming does not run them twice.
        // A subgraph that paused names its nested run's pause checkpoint: resuming continues the nested run there.
        json subgraph;
        if (!interrupt.nested_checkpoint_id.empty()) subgraph = {{"node", node}, {"checkpoint_id", interrupt.nested_checkpoint_id}};
        const std::string id =
            save_checkpoint(checkpoint::CheckpointPhase::NodeInterrupt, tasks, node, "interrupt", step_ - 1, which, std::move(subgraph));
        if (!id.empty()) keep_finished(tasks, outcomes, id, true);
        RunResult result = finish(false);
        result.interrupted = true;
        result.interrupt_node = node;
        result.interrupt_value = interrupt.value;
        return result;
    }

    // Records the finished tasks' results against checkpoint `id`. Results that
    // were themselves taken from that checkpoint's pending writes are already there.
    void keep_finished(const std::vector<Task>& tasks, const std::vector<Outcome>& outcomes, const std::string& id,
                       bool include_reused) {
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            const Outcome& out = outcomes[i];
            if (!out.ran || out.error || out.interrupt || (out.reused && !include_reused)) continue;
            attachments_.checkpoints->put_writes(config_.thread_id, id, pending_write(out.result, node_name(tasks[i]), step_, i));
        }
    }

    // A step that failed or was cancelled leaves the state as it was; its finished
    // tasks are kept against the checkpoint the step started from, so that a
    // resume of the thread does not run them again.
    void keep_finished_on_failure(const std::vector<Task>& tasks, const std::vector<Outcome>& outcomes) {
        if (!attachments_.checkpoints || parent_id_.empty()) return;
        const bool failed = stopped() || std::any_of(outcomes.begin(), outcomes.end(), [](const Outcome& o) { return o.error; });
        if (!failed) return;
        try {
            keep_finished(tasks, outcomes, parent_id_, false);
        } catch (...) {
            // The node's failure (or the cancellation) is what the caller must
            // see; a store that also fails now must not replace it.
        }
    }

    RunResult interrupted_before(const std::vector<Task>& tasks, std::size_t paused) {
        const std::string& name = node_name(tasks[paused]);
        emit(GraphEvent::Type::INTERRUPT, name, json{{"reason", "interrupt_before"}, {"value", nullptr}}, StreamMode::EVENTS);
        save_checkpoint(checkpoint::CheckpointPhase::NodeInterrupt, tasks, name, "interrupt_before", step_ - 1, paused);
        RunResult result = finish(false);
        result.interrupted = true;
        result.interrupt_node = name;
        return result;
    }

    void fail_on_error(const std::vector<Task>& tasks, const std::vector<Outcome>& outcomes) const {
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            if (!outcomes[i].error) continue;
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

    void apply_writes(const std::vector<Task>& tasks, std::vector<Outcome>& outcomes) {
        const bool updates = sink_ != nullptr && admits(config_.stream_mode, StreamMode::UPDATES);
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            NodeResult& r = outcomes[i].result;
            const std::string& who = writers_[static_cast<std::size_t>(tasks[i].node)];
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

    std::vector<Task> route(const std::vector<Task>& tasks, std::vector<Outcome>& outcomes) {
        return next_tasks(graph_, writer_.state, barriers_, tasks,
                          [&outcomes](std::size_t i) -> NodeResult& { return outcomes[i].result; });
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

    // Saves a checkpoint when the engine has a store; returns its id ("" without one).
    // `paused_task` is the position in `next` of the task that paused, for a pause
    // that resuming continues with that task; `subgraph` names the pause checkpoint
    // of the nested run that paused it.
    std::string save_checkpoint(checkpoint::CheckpointPhase phase, const std::vector<Task>& next, const std::string& current,
                                const char* source, std::int64_t step, std::optional<std::size_t> paused_task = {},
                                json subgraph = {}) {
        if (!attachments_.checkpoints) return {};
        checkpoint::Checkpoint checkpoint;
        checkpoint.id = checkpoint::Checkpoint::generate_id();
        checkpoint.thread_id = config_.thread_id;
        checkpoint.channel_values = writer_.values_object();
        checkpoint.channel_versions = writer_.versions_object();
        checkpoint.parent_id = parent_id_;
        checkpoint.current_node = current;
        json sends = json::array();
        for (const auto& task : next) {
            checkpoint.next_nodes.push_back(node_name(task));
            if (task.send_input) sends.push_back({{"node", node_name(task)}, {"input", *task.send_input}});
        }
        checkpoint.interrupt_phase = phase;
        checkpoint.barrier_state = barriers_;
        checkpoint.metadata = json{{"source", source}, {"global_version", writer_.state.global_version}};
        if (!sends.empty()) checkpoint.metadata["sends"] = std::move(sends);
        if (paused_task) checkpoint.metadata["paused_task"] = *paused_task;
        if (!subgraph.is_null()) checkpoint.metadata["subgraph"] = std::move(subgraph);
        checkpoint.step = step;
        checkpoint.timestamp = now_ms();
        attachments_.checkpoints->save(checkpoint);
        parent_id_ = checkpoint.id;
        return parent_id_;
    }

    RunResult finish(bool exhausted) {
        RunResult result;
        result.output = writer_.take_values();  // the run is over: no copy
        result.output[RUN_INFO_MEMBER] = json{{"max_steps_exhausted", exhausted}};
        result.checkpoint_id = parent_id_;
        result.execution_trace = std::move(trace_);
        result.usage = ctx_.usage->snapshot();
        return result;
    }

    const CompiledGraph& graph_;
    const RunConfig& config_;
    const RunMetadata& metadata_;
    const EventSink* sink_;
    const RunAttachments& attachments_;
    const ResumePoint* resume_;
    const RuntimeSettings& settings_;
    EventSink node_sink_;
    StateWriter writer_;
    std::vector<std::string> writers_;  // "node 'name'" per node, for error texts
    RunContext ctx_;
    // Resuming: the tasks that read the answer (by position) and the context they
    // run with (the one with the resume value), and the kept results of the first
    // step (by task path). Both apply to the first step only: no later task sees
    // the answer.
    std::vector<bool> resumed_tasks_;
    RunContext resumed_ctx_;
    std::map<std::string, checkpoint::PendingWrite> pending_;
    BarrierProgress barriers_;
    std::int32_t step_ = 0;
    std::string parent_id_;
    std::vector<std::string> trace_;
    asio::io_context io_{1};
    // Result cache entries only this run may use; dropped when it ends.
    std::string run_key_ = checkpoint::Checkpoint::generate_id();
    std::mutex cached_keys_mutex_;
    std::vector<std::string> cached_keys_;
};

}  // namespace

RunResult run_graph(const CompiledGraph& graph, const RunConfig& config, const RunMetadata& metadata,
                    const EventSink* sink, const RunAttachments& attachments, const ResumePoint* resume) {
    return RunLoop(graph, config, metadata, sink, attachments, resume).run();
}

}  // namespace tovaline::graph
