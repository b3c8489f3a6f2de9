// The superstep executor. Every task of a step reads the state as it was when
// the step began (nothing writes to it while tasks run); their writes are
// applied together at the step's end, task by task in task order, so a run is
// deterministic whatever the nodes do meanwhile. See docs/engine.md.
#include "executor.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <stdexcept>

#include "tovaline/graph/errors.hpp"

namespace tovaline::graph {

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// ---- state -------------------------------------------------------------------

StateWriter::StateWriter(std::shared_ptr<const ChannelLayout> layout)
    : state(layout), reducers_(layout->size()) {}

const Reducer& StateWriter::reducer(std::size_t channel) {
    auto& slot = reducers_[channel];
    if (!slot) {
        const auto& declared = state.layout->channels()[channel];
        slot = ReducerRegistry::instance().find(declared.reducer);
        if (!slot) {
            throw std::runtime_error("reducer '" + declared.reducer + "' of channel '" + declared.name + "' is not registered");
        }
    }
    return *slot;
}

void StateWriter::apply(ChannelWrite write, const std::string& who) {
    const int index = state.layout->index_of(write.channel);
    if (index < 0) throw std::runtime_error(who + " wrote to '" + write.channel + "', which is not a channel of the graph");
    const auto i = static_cast<std::size_t>(index);
    json& current = state.values[i];
    if (write.mode == ChannelWrite::Mode::OVERWRITE) {
        current = std::move(write.value);
    } else {
        const Reducer& merge = reducer(i);
        switch (merge.kind) {
            case Reducer::Kind::Overwrite:
                current = std::move(write.value);
                break;
            case Reducer::Kind::Append:
                try {
                    append_in_place(current, write.value);
                } catch (const std::runtime_error& e) {
                    throw std::runtime_error(who + ", channel '" + write.channel + "': " + e.what());
                }
                break;
            case Reducer::Kind::Custom:
                current = merge.fn(current, write.value);
                break;
        }
    }
    ++state.versions[i];
    ++state.global_version;
}

void StateWriter::apply_object(const json& values, const std::string& who) {
    if (values.is_null()) return;
    if (!values.is_object()) throw std::invalid_argument(who + " must be an object {channel: value}");
    for (const auto& [channel, value] : values.items()) {
        if (state.layout->index_of(channel) < 0) {
            throw std::invalid_argument(who + " names '" + channel + "', which is not a channel of the graph");
        }
    }
    for (const auto& [channel, value] : values.items()) apply(ChannelWrite{channel, value, ChannelWrite::Mode::REDUCE}, who);
}

void StateWriter::restore(const Checkpoint& checkpoint) {
    // One pass over each stored object (ordered objects find by linear search).
    if (checkpoint.channel_values.is_object()) {
        for (const auto& [name, value] : checkpoint.channel_values.items()) {
            const int index = state.layout->index_of(name);
            if (index >= 0) state.values[static_cast<std::size_t>(index)] = value;
        }
    }
    std::fill(state.versions.begin(), state.versions.end(), 0);
    if (checkpoint.channel_versions.is_object()) {
        for (const auto& [name, version] : checkpoint.channel_versions.items()) {
            const int index = state.layout->index_of(name);
            if (index >= 0 && version.is_number_integer()) state.versions[static_cast<std::size_t>(index)] = version.get<std::uint64_t>();
        }
    }
    state.global_version = 0;
    for (auto version : state.versions) state.global_version += version;
}

json StateWriter::values_object() const {
    return channel_object(*state.layout, [&](std::size_t i) { return state.values[i]; });
}

json StateWriter::take_values() {
    return channel_object(*state.layout, [&](std::size_t i) { return std::move(state.values[i]); });
}

json StateWriter::versions_object() const {
    return channel_object(*state.layout, [&](std::size_t i) { return json(state.versions[i]); });
}

// ---- routing -----------------------------------------------------------------

namespace {

void add_target(std::vector<std::string>& targets, const std::string& target) {
    if (std::find(targets.begin(), targets.end(), target) == targets.end()) targets.push_back(target);
}

std::string route_list(const CompiledEdge& edge) {
    std::string list;
    for (const auto& [key, target] : edge.routes) list += (list.empty() ? "'" : ", '") + key + "'";
    return list;
}

void follow_edge(const CompiledEdge& edge, const std::string& node, const GraphState& state,
                 std::map<std::string, std::set<std::string>>& barriers, std::vector<std::string>& targets) {
    switch (edge.kind) {
        case CompiledEdge::Kind::Plain:
            add_target(targets, edge.target);
            return;
        case CompiledEdge::Kind::Conditional: {
            auto condition = ConditionRegistry::instance().find(edge.condition);
            if (!condition) throw std::runtime_error("condition '" + edge.condition + "' is not registered");
            const std::string key = condition->fn(state);
            for (const auto& [route, target] : edge.routes) {
                if (route == key) {
                    add_target(targets, target);
                    return;
                }
            }
            throw std::runtime_error("condition '" + edge.condition + "' after node '" + node + "' returned '" + key +
                                     "', which is not one of its routes (" + route_list(edge) + ")");
        }
        case CompiledEdge::Kind::Barrier: {
            auto& done = barriers[edge.path];
            done.insert(node);
            const bool all = std::all_of(edge.sources.begin(), edge.sources.end(),
                                         [&](const std::string& source) { return done.count(source) > 0; });
            if (all) {
                barriers.erase(edge.path);
                add_target(targets, edge.target);
            }
            return;
        }
    }
}

}  // namespace

void route_from(const CompiledGraph& graph, const std::string& node, const GraphState& state,
                std::map<std::string, std::set<std::string>>& barriers, std::vector<std::string>& targets) {
    const int index = graph.node_index(node);
    const auto& edges = index < 0 ? graph.edges_from_start : graph.edges_from_node[static_cast<std::size_t>(index)];
    for (std::size_t e : edges) follow_edge(graph.edges[e], node, state, barriers, targets);
}

// ---- the run loop ------------------------------------------------------------

namespace {

struct Task {
    int node;
    std::optional<json> send_input;  // set for a task started by a Send
};

struct Outcome {
    NodeResult result;
    std::exception_ptr error;
    std::optional<NodeInterrupt> interrupt;
    int attempts = 0;
    bool ran = false;  // false when the run stopped before the task began
};

json writes_json(const std::vector<ChannelWrite>& writes) {
    json out = json::array();
    for (const auto& w : writes) {
        out.push_back({{"channel", w.channel}, {"value", w.value}, {"mode", static_cast<std::int32_t>(w.mode)}});
    }
    return out;
}

class RunLoop {
public:
    RunLoop(const CompiledGraph& graph, const RunConfig& config, const RunMetadata& metadata, const EventSink* sink,
            const RunAttachments& attachments)
        : graph_(graph), config_(config), metadata_(metadata), sink_(sink), attachments_(attachments),
          writer_(graph.channels) {
        writers_.reserve(graph.nodes.size());
        for (const auto& node : graph.nodes) writers_.push_back("node '" + node.name + "'");
        ctx_.cancel_token = config.cancel_token;
        ctx_.model_token_budget = config.model_token_budget;
        ctx_.run_id = metadata.run_id;
        ctx_.budget_cancel_token = metadata.budget_cancel_token;
        ctx_.deadline = metadata.deadline;
        ctx_.trace_id = metadata.trace_id;
        ctx_.thread_id = config.thread_id;
        ctx_.stream_mode = static_cast<std::uint8_t>(config.stream_mode);
        ctx_.store = attachments.store;
        if (sink_ != nullptr) {
            node_sink_ = [this](const GraphEvent& event) {
                StreamMode flag = event.type == GraphEvent::Type::LLM_TOKEN       ? StreamMode::TOKENS
                                  : event.type == GraphEvent::Type::CHANNEL_WRITE ? StreamMode::UPDATES
                                                                                  : StreamMode::EVENTS;
                if (admits(config_.stream_mode, flag)) (*sink_)(event);
            };
        }
    }

    RunResult run() {
        if (config_.max_steps < 0) throw std::invalid_argument("max_steps must not be negative");
        if (config_.resume_if_exists && attachments_.checkpoints) {
            if (auto latest = attachments_.checkpoints->load_latest(config_.thread_id)) {
                writer_.restore(*latest);
                barriers_ = latest->barrier_state;
                parent_id_ = latest->id;
                step_ = static_cast<std::int32_t>(latest->step + 1);
            }
        }
        writer_.apply_object(config_.input, "run input");

        std::vector<Task> tasks = start_tasks();
        save_checkpoint(CheckpointPhase::Before, tasks, START_NODE, "input", step_ - 1);

        bool exhausted = false;
        std::int32_t steps_run = 0;
        while (!tasks.empty()) {
            check_continue();
            if (steps_run >= config_.max_steps) {
                exhausted = true;
                break;
            }
            ctx_.step = step_;
            if (auto paused = first_of(tasks, &CompiledGraph::interrupts_before); paused >= 0) {
                return interrupted_before(tasks, paused);
            }

            std::vector<Outcome> outcomes = run_step(tasks);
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
            save_checkpoint(pause ? CheckpointPhase::NodeInterrupt
                                  : (next.empty() ? CheckpointPhase::Completed : CheckpointPhase::After),
                            next, pause ? graph_.nodes[static_cast<std::size_t>(paused_after)].name : last_node(tasks),
                            "loop", step_);
            tasks = std::move(next);
            ++step_;
            ++steps_run;
            if (pause) {
                RunResult result = finish(false);
                result.interrupted = true;
                result.interrupt_node = graph_.nodes[static_cast<std::size_t>(paused_after)].name;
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

    int first_of(const std::vector<Task>& tasks, bool (CompiledGraph::*flag)(int) const noexcept) const {
        for (const auto& task : tasks) {
            if ((graph_.*flag)(task.node)) return task.node;
        }
        return -1;
    }

    bool stopped() const noexcept {
        return (config_.cancel_token && config_.cancel_token->is_cancelled()) ||
               (metadata_.budget_cancel_token && metadata_.budget_cancel_token->is_cancelled()) ||
               (metadata_.deadline && std::chrono::steady_clock::now() >= *metadata_.deadline);
    }

    // A cancellation point: throws when the run must stop.
    void check_continue() const {
        const std::string where = " (thread '" + config_.thread_id + "', step " + std::to_string(step_) + ")";
        if (config_.cancel_token && config_.cancel_token->is_cancelled()) throw std::runtime_error("run cancelled" + where);
        if (metadata_.budget_cancel_token && metadata_.budget_cancel_token->is_cancelled()) {
            throw std::runtime_error("run cancelled by its budget token" + where);
        }
        if (metadata_.deadline && std::chrono::steady_clock::now() >= *metadata_.deadline) {
            throw std::runtime_error("run deadline passed" + where);
        }
    }

    void emit(GraphEvent::Type type, const std::string& node, json data, StreamMode flag) const {
        if (sink_ == nullptr || !admits(config_.stream_mode, flag)) return;
        (*sink_)(GraphEvent{type, node, std::move(data)});
    }

    std::vector<Task> start_tasks() {
        std::vector<std::string> targets;
        route_from(graph_, START_NODE, GraphState(writer_.state), barriers_, targets);
        std::vector<Task> tasks;
        for (const auto& target : targets) schedule(tasks, target, START_NODE);
        return tasks;
    }

    void schedule(std::vector<Task>& tasks, const std::string& target, const std::string& from) const {
        if (target == END_NODE) return;
        const int index = graph_.node_index(target);
        if (index < 0) throw std::runtime_error("'" + from + "' routed to '" + target + "', which is not a node of the graph");
        for (const auto& task : tasks) {
            if (task.node == index && !task.send_input) return;
        }
        tasks.push_back(Task{index, std::nullopt});
    }

    std::vector<Outcome> run_step(const std::vector<Task>& tasks) {
        for (const auto& task : tasks) {
            emit(GraphEvent::Type::NODE_START, node_name(task), json{{"step", step_}}, StreamMode::EVENTS);
        }
        std::vector<Outcome> outcomes(tasks.size());
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            Outcome& out = outcomes[i];
            asio::co_spawn(io_, run_task(tasks[i], out), [&out](std::exception_ptr error) {
                if (error && !out.error) out.error = error;
            });
        }
        io_.run();
        io_.restart();
        return outcomes;
    }

    asio::awaitable<void> run_task(const Task& task, Outcome& out) {
        if (stopped()) co_return;
        out.ran = true;
        const CompiledNode& node = graph_.nodes[static_cast<std::size_t>(task.node)];
        const RetryPolicy& policy = node.retry_policy ? *node.retry_policy : graph_.retry_policy;
        const GraphState view(writer_.state, task.send_input ? &*task.send_input : nullptr);
        const NodeInput input{&view, &ctx_, sink_ != nullptr ? &node_sink_ : nullptr};
        for (int attempt = 1;; ++attempt) {
            out.attempts = attempt;
            std::exception_ptr failure;
            try {
                out.result = co_await node.node->run(input);
                co_return;
            } catch (const NodeInterrupt& interrupt) {
                out.interrupt = interrupt;
                co_return;
            } catch (...) {
                failure = std::current_exception();
            }
            if (attempt > policy.max_retries || stopped()) {
                out.error = failure;
                co_return;
            }
            co_await backoff(policy, attempt);
        }
    }

    // Waits before a retry, in short slices so cancellation and the deadline cut it short.
    asio::awaitable<void> backoff(const RetryPolicy& policy, int attempt) {
        double delay = policy.initial_delay_ms * std::pow(static_cast<double>(policy.backoff_multiplier), attempt - 1);
        delay = std::min(delay, static_cast<double>(policy.max_delay_ms));
        if (policy.jitter_pct > 0) {
            thread_local std::minstd_rand random{std::random_device{}()};
            std::uniform_real_distribution<double> spread(-policy.jitter_pct, policy.jitter_pct);
            delay *= 1.0 + spread(random);
        }
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(std::max(0.0, delay)));
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!stopped() && std::chrono::steady_clock::now() < until) {
            timer.expires_at(std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
            co_await timer.async_wait(asio::use_awaitable);
        }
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
        // The step is not applied: resuming runs it again. What the tasks that
        // did finish wrote is kept as pending writes of the checkpoint.
        const std::string id = save_checkpoint(CheckpointPhase::NodeInterrupt, tasks, node, "interrupt", step_);
        if (!id.empty()) {
            for (std::size_t i = 0; i < outcomes.size(); ++i) {
                if (i == which || !outcomes[i].ran || outcomes[i].interrupt) continue;
                const NodeResult& r = outcomes[i].result;
                PendingWrite pending;
                pending.task_id = Checkpoint::generate_id();
                pending.task_path = std::to_string(step_) + "/" + std::to_string(i);
                pending.node_name = node_name(tasks[i]);
                pending.writes = writes_json(r.writes);
                if (r.command) pending.command = json{{"goto_node", r.command->goto_node}, {"updates", writes_json(r.command->updates)}};
                pending.sends = json::array();
                for (const auto& send : r.sends) pending.sends.push_back({{"target_node", send.target_node}, {"input", send.input}});
                pending.step = step_;
                pending.timestamp = now_ms();
                attachments_.checkpoints->put_writes(config_.thread_id, id, pending);
            }
        }
        RunResult result = finish(false);
        result.interrupted = true;
        result.interrupt_node = node;
        result.interrupt_value = interrupt.value;
        return result;
    }

    RunResult interrupted_before(const std::vector<Task>& tasks, int node) {
        const std::string& name = graph_.nodes[static_cast<std::size_t>(node)].name;
        emit(GraphEvent::Type::INTERRUPT, name, json{{"reason", "interrupt_before"}, {"value", nullptr}}, StreamMode::EVENTS);
        save_checkpoint(CheckpointPhase::NodeInterrupt, tasks, name, "interrupt_before", step_ - 1);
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
            throw NodeExecutionError("node '" + node + "' failed after " + std::to_string(outcomes[i].attempts) +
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
            for (auto& write : r.writes) writer_.apply(std::move(write), who);
            if (r.command) {
                for (auto& write : r.command->updates) writer_.apply(std::move(write), who);
            }
            if (updates) {
                emit(GraphEvent::Type::CHANNEL_WRITE, node_name(tasks[i]), json{{"step", step_}, {"writes", std::move(written)}},
                     StreamMode::UPDATES);
            }
        }
    }

    std::vector<Task> route(const std::vector<Task>& tasks, std::vector<Outcome>& outcomes) {
        const GraphState view(writer_.state);
        std::vector<Task> next;
        std::vector<Task> sent;
        std::vector<std::string> targets;
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            NodeResult& r = outcomes[i].result;
            const std::string& node = node_name(tasks[i]);
            if (r.command && !r.command->goto_node.empty()) {
                schedule(next, r.command->goto_node, node);
            } else {
                targets.clear();
                route_from(graph_, node, view, barriers_, targets);
                for (const auto& target : targets) schedule(next, target, node);
            }
            for (auto& send : r.sends) {
                const int index = graph_.node_index(send.target_node);
                if (index < 0) {
                    throw std::runtime_error("node '" + node + "' sent work to '" + send.target_node +
                                             "', which is not a node of the graph");
                }
                sent.push_back(Task{index, std::move(send.input)});
            }
        }
        next.insert(next.end(), std::make_move_iterator(sent.begin()), std::make_move_iterator(sent.end()));
        return next;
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
    std::string save_checkpoint(CheckpointPhase phase, const std::vector<Task>& next, const std::string& current,
                                const char* source, std::int64_t step) {
        if (!attachments_.checkpoints) return {};
        Checkpoint checkpoint;
        checkpoint.id = Checkpoint::generate_id();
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
        return result;
    }

    const CompiledGraph& graph_;
    const RunConfig& config_;
    const RunMetadata& metadata_;
    const EventSink* sink_;
    const RunAttachments& attachments_;
    EventSink node_sink_;
    StateWriter writer_;
    std::vector<std::string> writers_;  // "node 'name'" per node, for error texts
    RunContext ctx_;
    std::map<std::string, std::set<std::string>> barriers_;
    std::int32_t step_ = 0;
    std::string parent_id_;
    std::vector<std::string> trace_;
    asio::io_context io_{1};
};

}  // namespace

RunResult run_graph(const CompiledGraph& graph, const RunConfig& config, const RunMetadata& metadata,
                    const EventSink* sink, const RunAttachments& attachments) {
    return RunLoop(graph, config, metadata, sink, attachments).run();
}

}  // namespace tovaline::graph
