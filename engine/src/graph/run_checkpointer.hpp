#pragma once
// The run's checkpointer: everything a run keeps in its checkpoint store. It
// saves the checkpoints of a run's steps and pauses, chained by parent id,
// keeps the results of a step's finished tasks as pending writes so that a
// resume does not run them twice, and hands them back, checked, when the run
// continues. Without a store every call does nothing.

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "task_runner.hpp"
#include "tovaline/core/cancel_token.hpp"
#include "tovaline/core/run_stop_signal.hpp"
#include "tovaline/checkpoint/checkpoint_facts.hpp"
#include "tovaline/graph/run_observer.hpp"

namespace tovaline::graph {

// Writes in the form they are recorded in: pending writes and update events.
json writes_json(const std::vector<ChannelWrite>& writes);

class RunCheckpointer {
public:
    // How long the last saves of a stopped or failed run may wait for their
    // store in all, from the first of them: a passed deadline does not cut
    // them short, but a database that never answers does not hold the run
    // for good either. As long as SQLite's own wait for a lock.
    static constexpr std::chrono::seconds kLastSavesBound{30};

    // `claim`: the claim every save is made under (null: none), kept alive by
    // the caller for the run. `last_saves`: the token the saves of a run that
    // has stopped hear (its caller's cancel, possibly null): see save_step.
    RunCheckpointer(const CompiledGraph& graph, std::shared_ptr<checkpoint::CheckpointStore> store,
                    const checkpoint::ThreadClaim* claim, const std::string& thread_id,
                    std::shared_ptr<const RunObserver> observer, const RunMetadata& metadata,
                    std::shared_ptr<core::CancelToken> last_saves)
        : graph_(graph), store_(std::move(store)), claim_(claim), thread_id_(thread_id), observer_(std::move(observer)),
          metadata_(metadata), last_saves_(std::move(last_saves)) {}

    bool has_store() const noexcept { return store_ != nullptr; }

    // The id of the last checkpoint saved or continued from ("" for none): the
    // parent of the next one.
    const std::string& parent_id() const noexcept { return parent_id_; }

    // Continues after the thread's latest checkpoint (checked), which becomes
    // the parent of the next one; empty without a store or a checkpoint. The
    // run's claim is taken with the load.
    std::optional<checkpoint::Checkpoint> continue_latest();

    // Continues from `checkpoint` (checked): it becomes the parent of the next
    // one. Returns the kept results of the next step's tasks, by task path.
    std::map<std::string, checkpoint::PendingWrite> continue_from(const checkpoint::Checkpoint& checkpoint);

    // Saves a checkpoint of `state` before `next`; returns its id ("" without a
    // store). The values are lent to the store for the save, not copied; a
    // value unchanged since the run's previous save is referred to where that
    // save stored it, not stored again, and of a list the append reducer
    // extended the store keeps only the added elements. `paused_task` is the position in `next` of the task that paused,
    // for a pause that resuming continues with that task; `nested_pause` names the
    // pause checkpoint of the nested run that paused it.
    //
    // A save the run's stop cuts short (the store fails once the run's token,
    // the current one, is cancelled: its wait for the database heard the stop)
    // saves nothing and returns "", and cut_short() says so until the next
    // save: the run must end with its own stop, not the store's error.
    //
    // A run's final save (`last`: it completed, paused or ran out of steps)
    // ends the run's claim on its thread in the save's own transaction; a
    // nested run's saves never end its parent's claim.
    std::string save(checkpoint::CheckpointPhase phase, const std::vector<Task>& next, const std::string& current,
                     const char* source, std::int64_t step, StateWriter& state, const BarrierProgress& barriers,
                     std::optional<std::size_t> paused_task = {},
                     std::optional<checkpoint::NestedPause> nested_pause = {}, bool last = false);

    // Saves the checkpoint that ends a step (as save(), from the run loop).
    // The step's writes are applied to `state` and kept nowhere else, so a
    // stop that cuts the save short must not drop them: the same checkpoint is
    // saved again as one of the stopped run's last saves, which hear only its
    // caller's cancel (see keep_finished_on_failure). cut_short() is still
    // true then, and a failure of the store that time is kept, as there.
    std::string save_step(checkpoint::CheckpointPhase phase, const std::vector<Task>& next, const std::string& current,
                          std::int64_t step, StateWriter& state, const BarrierProgress& barriers, bool last);

    // Saves the checkpoint of step `step`, which paused at its task
    // `paused_task` (as save(), the run's final save): resuming runs the step again from the state
    // before it. The results of the step's finished tasks are kept against the
    // checkpoint, those taken from pending writes too, and written first: once
    // the checkpoint is the thread's latest they are all there, so that no
    // moment of a kill loses a result that was durable. A stop that cuts the
    // writes or the save short leaves no checkpoint, and the results are kept
    // as they are when a stop is heard right after the step (see
    // keep_finished_on_failure).
    void save_pause(const std::vector<Task>& tasks, const std::vector<TaskOutcome>& outcomes, const std::string& current,
                    std::int32_t step, StateWriter& state, const BarrierProgress& barriers, std::size_t paused_task,
                    std::optional<checkpoint::NestedPause> nested_pause);

    bool cut_short() const noexcept { return cut_short_; }

    // Whether a failure of the store being handled is the run's stop, heard by
    // one of the store's waits: the run's token, the current one, is
    // cancelled. The run then ends with its stop, not the store's error.
    static bool heard_the_stop() noexcept;

    // A step that failed or was cancelled leaves the state as it was; its
    // finished tasks are kept against the checkpoint the step started from, so
    // that a resume of the thread does not run them again. These are among the
    // last saves of a run that may have stopped: they hear only its caller's
    // cancel and kLastSavesBound, so that a passed deadline does not cut short
    // their wait for a busy database (the store's own bounds still hold). A store failure here
    // does not replace the node's failure (or the stop) the caller must see:
    // it is kept for take_failed_last_saves. A failure that must end the run as
    // itself (graph::NotRetryable: a Python KeyboardInterrupt or SystemExit in
    // a store written in Python) goes through.
    void keep_finished_on_failure(const std::vector<Task>& tasks, const std::vector<TaskOutcome>& outcomes,
                                  std::int32_t step);

    // Brings everything saved so far to stable storage (see
    // CheckpointStore::sync): before the run tells its caller how it ended.
    // A sync the run's stop cuts short makes cut_short() true: the run ends
    // with its stop.
    void sync();
    // The same on the way out of a failed or stopped run, whose error is what
    // the caller must see, as one of its last saves: a sync failure then is
    // kept as a last save's failure is.
    void sync_after_failure();

    // A last save that failed while the run was failing or stopping, which
    // the run reports beside its own error: the node whose finished result
    // was not kept ("" for the step's checkpoint or the sync), and why.
    struct FailedSave {
        std::string node;
        std::string message;
    };
    // The failures kept since the last call.
    std::vector<FailedSave> take_failed_last_saves() noexcept { return std::exchange(failed_last_saves_, {}); }
    bool has_failed_last_saves() const noexcept { return !failed_last_saves_.empty(); }

    // A kept task result as the task's result again.
    static NodeResult result_from(const checkpoint::PendingWrite& pending);

private:
    // Records the finished tasks' results of `step` against checkpoint `id`.
    // Results that were themselves taken from that checkpoint's pending writes
    // are already there unless `include_reused`. A write the run's stop cuts
    // short is made again as one of its last saves (see save_step), and
    // cut_short() becomes true.
    void keep_finished(const std::vector<Task>& tasks, const std::vector<TaskOutcome>& outcomes, const std::string& id,
                       std::int32_t step, bool include_reused);

    // `id`: the checkpoint's, or empty for a new one.
    std::string save_checkpoint(std::string id, checkpoint::CheckpointPhase phase, const std::vector<Task>& next,
                                const std::string& current, const char* source, std::int64_t step, StateWriter& state,
                                const BarrierProgress& barriers, std::optional<std::size_t> paused_task,
                                std::optional<checkpoint::NestedPause> nested_pause, bool keep_when_cut_short,
                                bool last);
    // Runs `work`, a write to the store; false when the run's stop cut it short.
    template <class Work>
    bool unless_stopped(const Work& work);
    // Runs `work` as one of the stopped run's last saves for `node`'s result
    // ("" for the checkpoint); false when it failed (the failure is kept).
    template <class Work>
    bool as_last_save(const Work& work, const std::string& node);
    // Keeps the failure being handled, unless it must end the run as itself.
    void keep_failed_last_save(const std::string& node, const std::exception& error);
    // What the last saves hear: the caller's cancel, and the end of
    // kLastSavesBound counted from the first of them.
    const std::shared_ptr<core::CancelToken>& last_saves_stop();

    // For each channel, where the run's last save stored its present value ("" unknown).
    std::vector<std::string> unchanged_values(const ChannelState& state) const;
    void forget_stored_values() noexcept;

    const std::string& node_name(const Task& task) const { return graph_.nodes[static_cast<std::size_t>(task.node)].name; }

    const CompiledGraph& graph_;
    std::shared_ptr<checkpoint::CheckpointStore> store_;
    const checkpoint::ThreadClaim* claim_;
    const std::string& thread_id_;
    std::shared_ptr<const RunObserver> observer_;  // told of every checkpoint saved; may be null
    const RunMetadata& metadata_;
    std::shared_ptr<core::CancelToken> last_saves_;
    std::optional<core::RunStopSignal> last_saves_stop_;  // made with the first last save
    // Where each channel's value was stored by the run's last save (content
    // versions, "" unknown) and the channel versions then: a channel whose
    // version has not moved since still holds that value.
    std::vector<std::string> stored_versions_;
    std::vector<std::uint64_t> stored_at_;
    std::string parent_id_;
    bool unsynced_ = false;  // saved since the last sync
    bool cut_short_ = false;  // the last save heard the run's stop
    std::vector<FailedSave> failed_last_saves_;
};

}  // namespace tovaline::graph
