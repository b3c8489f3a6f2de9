#include "run_checkpointer.hpp"
#include "stored_records.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "tovaline/core/run_cancellation.hpp"
#include "tovaline/graph/errors.hpp"

namespace tovaline::graph {

json writes_json(const std::vector<ChannelWrite>& writes) {
    json out = json::array();
    for (const auto& w : writes) {
        out.push_back({{"channel", w.channel}, {"value", w.value}, {"mode", static_cast<std::int32_t>(w.mode)}});
    }
    return out;
}

namespace {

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

// A finished task's result as kept against a checkpoint.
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

// Whether a task's result is to be kept as a pending write: it finished, and
// (unless `include_reused`) was not itself taken from one.
bool finished_anew(const TaskOutcome& out, bool include_reused) {
    return out.ran && !out.error && !out.interrupt && (include_reused || !out.reused);
}

}  // namespace

NodeResult RunCheckpointer::result_from(const checkpoint::PendingWrite& pending) {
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

std::vector<std::string> RunCheckpointer::unchanged_values(const ChannelState& state) const {
    std::vector<std::string> unchanged(state.versions.size());
    if (stored_versions_.size() != unchanged.size()) return unchanged;
    for (std::size_t i = 0; i < unchanged.size(); ++i) {
        if (stored_at_[i] == state.versions[i]) unchanged[i] = stored_versions_[i];
    }
    return unchanged;
}

void RunCheckpointer::forget_stored_values() noexcept {
    stored_versions_.clear();
    stored_at_.clear();
}

std::optional<checkpoint::Checkpoint> RunCheckpointer::continue_latest() {
    // The state is restored from the checkpoint next: versions start over.
    forget_stored_values();
    if (!store_) return std::nullopt;
    // A nested run's claim is its parent's (another thread), taken already.
    auto latest = claim_ != nullptr && !claim_->taken() && claim_->thread_id() == thread_id_
                      ? store_->load_latest_claimed(*claim_)
                      : store_->load_latest(thread_id_);
    if (!latest) return latest;
    check_stored(*latest);
    parent_id_ = latest->id;
    return latest;
}

std::map<std::string, checkpoint::PendingWrite> RunCheckpointer::continue_from(const checkpoint::Checkpoint& checkpoint) {
    check_stored(checkpoint);  // before its step is counted on: it may be any number
    forget_stored_values();    // the state is restored from the checkpoint next: versions start over
    const std::int64_t step = checkpoint.step + 1;
    parent_id_ = checkpoint.id;
    std::map<std::string, checkpoint::PendingWrite> kept;
    if (!store_) return kept;
    for (auto& write : store_->get_writes(thread_id_, checkpoint.id)) {
        check_stored(write, checkpoint);
        if (write.step == step) kept.emplace(write.task_path, std::move(write));
    }
    return kept;
}

std::string RunCheckpointer::save(checkpoint::CheckpointPhase phase, const std::vector<Task>& next,
                                  const std::string& current, const char* source, std::int64_t step,
                                  StateWriter& state, const BarrierProgress& barriers,
                                  std::optional<std::size_t> paused_task,
                                  std::optional<checkpoint::NestedPause> nested_pause, bool last) {
    return save_checkpoint({}, phase, next, current, source, step, state, barriers, paused_task,
                           std::move(nested_pause), false, last);
}

std::string RunCheckpointer::save_step(checkpoint::CheckpointPhase phase, const std::vector<Task>& next,
                                       const std::string& current, std::int64_t step, StateWriter& state,
                                       const BarrierProgress& barriers, bool last) {
    // A run without a store saves nothing: no checkpoint's arguments are made for every step.
    if (!store_) {
        cut_short_ = false;
        return {};
    }
    return save_checkpoint({}, phase, next, current, "loop", step, state, barriers, {}, {}, true, last);
}

void RunCheckpointer::save_pause(const std::vector<Task>& tasks, const std::vector<TaskOutcome>& outcomes,
                                 const std::string& current, std::int32_t step, StateWriter& state,
                                 const BarrierProgress& barriers, std::size_t paused_task,
                                 std::optional<checkpoint::NestedPause> nested_pause) {
    cut_short_ = false;
    if (!store_) return;
    // Results kept against an id whose checkpoint a kill or a stop never saves are read by no one.
    std::string id = checkpoint::Checkpoint::generate_id();
    keep_finished(tasks, outcomes, id, step, true);
    if (!cut_short_) {
        save_checkpoint(std::move(id), checkpoint::CheckpointPhase::NodeInterrupt, tasks, current, "interrupt", step - 1,
                        state, barriers, paused_task, std::move(nested_pause), false, true);
    }
    if (cut_short_) keep_finished_on_failure(tasks, outcomes, step);
}

std::string RunCheckpointer::save_checkpoint(std::string id, checkpoint::CheckpointPhase phase, const std::vector<Task>& next,
                                             const std::string& current, const char* source, std::int64_t step,
                                             StateWriter& state, const BarrierProgress& barriers,
                                             std::optional<std::size_t> paused_task,
                                             std::optional<checkpoint::NestedPause> nested_pause,
                                             bool keep_when_cut_short, bool last) {
    cut_short_ = false;
    if (!store_) return {};
    checkpoint::Checkpoint checkpoint;
    // Made here, once there is a store to save to: a run without one makes no id per step.
    checkpoint.id = id.empty() ? checkpoint::Checkpoint::generate_id() : std::move(id);
    checkpoint.thread_id = thread_id_;
    checkpoint.channel_versions = state.versions_object();
    // What the store may skip: values stored by the previous save, elements of lists stored before.
    const checkpoint::RunSaveHints hints{unchanged_values(state.state), state.appended(),
                                         last && claim_ != nullptr && claim_->thread_id() == thread_id_};
    // Lent, not copied: nothing reads the state while the checkpoint is saved
    // (between steps), and every value is back in it when save returns or throws.
    // A list the store lent the run goes back to it shared, with the elements added since.
    checkpoint.channel_values = state.take_values(checkpoint.lent_lists);
    struct GiveBack {
        StateWriter& state;
        json& values;
        ~GiveBack() { state.give_back(values); }
    } give_back{state, checkpoint.channel_values};
    checkpoint.parent_id = parent_id_;
    checkpoint.current_node = current;
    json sends = json::array();
    for (const auto& task : next) {
        checkpoint.next_nodes.push_back(node_name(task));
        if (task.send_input) sends.push_back({{"node", node_name(task)}, {"input", *task.send_input}});
    }
    checkpoint.interrupt_phase = phase;
    checkpoint.barrier_state = barriers;
    checkpoint::CheckpointFacts facts;
    facts.source = source;
    facts.global_version = state.state.global_version;
    if (!sends.empty()) facts.sends = std::move(sends);
    facts.paused_task = paused_task;
    facts.nested_pause = std::move(nested_pause);
    facts.write_to(checkpoint.metadata);
    checkpoint.step = step;
    checkpoint.timestamp = now_ms();
    forget_stored_values();  // a save that throws may have stored nothing
    std::vector<std::string> stored;
    const auto store = [&] { stored = store_->save_in_run(checkpoint, hints, claim_); };
    if (!unless_stopped(store)) {
        cut_short_ = true;
        // Under the same id: a first attempt that did commit is written again in place.
        if (!keep_when_cut_short || !as_last_save(store, {})) return {};
    }
    unsynced_ = true;
    state.mark_saved();  // the next save's parent is this checkpoint
    if (stored.size() == state.state.versions.size()) {
        stored_versions_ = std::move(stored);
        stored_at_ = state.state.versions;
    }
    parent_id_ = checkpoint.id;
    if (observer_) observer_->checkpoint_published(metadata_, checkpoint);
    return parent_id_;
}

bool RunCheckpointer::heard_the_stop() noexcept {
    const std::shared_ptr<core::CancelToken>& run = core::RunCancellationScope::current();
    return run && run->is_cancelled();
}

template <class Work>
bool RunCheckpointer::unless_stopped(const Work& work) {
    try {
        work();
        return true;
    } catch (const std::runtime_error&) {
        // The engine's stores fail so when a wait of theirs hears the stop; a
        // store written in Python raises its own errors, which go on as they are.
        if (heard_the_stop()) return false;
        throw;
    }
}

template <class Work>
bool RunCheckpointer::as_last_save(const Work& work, const std::string& node) {
    try {
        const core::RunCancellationScope last_saves(last_saves_stop());
        work();
        return true;
    } catch (const std::exception& error) {
        keep_failed_last_save(node, error);  // the run's own error is what its caller must see
        return false;
    }
}

const std::shared_ptr<core::CancelToken>& RunCheckpointer::last_saves_stop() {
    if (!last_saves_stop_) last_saves_stop_.emplace(last_saves_, nullptr, core::RunStopSignal::Clock::now() + kLastSavesBound);
    return last_saves_stop_->token();
}

void RunCheckpointer::keep_failed_last_save(const std::string& node, const std::exception& error) {
    if (caused_by<NotRetryable>(std::current_exception())) throw;
    std::string what = error.what();
    // The first paragraph: a Python store's error appends its traceback after a blank line.
    what = what.substr(0, what.find("\n\n"));
    failed_last_saves_.push_back(FailedSave{node, std::move(what)});
}

void RunCheckpointer::keep_finished(const std::vector<Task>& tasks, const std::vector<TaskOutcome>& outcomes,
                                    const std::string& id, std::int32_t step, bool include_reused) {
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const TaskOutcome& out = outcomes[i];
        if (!finished_anew(out, include_reused)) continue;
        const checkpoint::PendingWrite write = pending_write(out.result, node_name(tasks[i]), step, i);
        const auto put = [&] { store_->put_writes_in_run(thread_id_, id, write, claim_); };
        if (!unless_stopped(put)) {
            cut_short_ = true;
            if (!as_last_save(put, node_name(tasks[i]))) continue;
        }
        unsynced_ = true;
    }
}

void RunCheckpointer::sync() {
    cut_short_ = false;
    if (!unsynced_) return;
    if (!unless_stopped([&] { store_->sync(); })) {
        cut_short_ = true;
        return;
    }
    unsynced_ = false;
}

void RunCheckpointer::sync_after_failure() {
    if (!unsynced_) return;
    if (as_last_save([&] { store_->sync(); }, {})) unsynced_ = false;
}

void RunCheckpointer::keep_finished_on_failure(const std::vector<Task>& tasks, const std::vector<TaskOutcome>& outcomes,
                                               std::int32_t step) {
    if (!store_ || parent_id_.empty()) return;
    // Every write is tried, hearing only the caller's cancel: one that fails
    // does not keep the others from being kept.
    const core::RunCancellationScope last_saves(last_saves_stop());
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const TaskOutcome& out = outcomes[i];
        if (!finished_anew(out, false)) continue;
        const checkpoint::PendingWrite write = pending_write(out.result, node_name(tasks[i]), step, i);
        if (as_last_save([&] { store_->put_writes_in_run(thread_id_, parent_id_, write, claim_); }, node_name(tasks[i]))) {
            unsynced_ = true;
        }
    }
}

}  // namespace tovaline::graph
