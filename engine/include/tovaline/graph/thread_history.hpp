#pragma once
// A thread's saved history as its callers see it between runs: the latest state,
// the checkpoints newest first, an edit of the state from outside (saved as an
// Updated checkpoint) and a copy of a checkpoint into a new thread. Runs write
// that history (RunCheckpointer); this reads and amends it.
//
// A ThreadHistory is a short-lived view: it refers to the compiled graph, which
// must outlive it, and holds the checkpoint store it was given (null: reads
// find nothing, writes throw std::runtime_error).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tovaline/checkpoint/checkpoint.hpp"
#include "tovaline/checkpoint/checkpoint_store.hpp"
#include "tovaline/core/json.hpp"
#include "tovaline/graph/channel_write.hpp"
#include "tovaline/graph/compiler.hpp"

namespace tovaline::graph {

// A thread's latest state as get_state reads it: its lists lent, not copied.
struct ThreadState {
    // {"channels": {name: {"value", "version"}}, ...}, with the paused nested
    // run's state (every value whole) under "subgraph". The "value" of a
    // channel whose list is lent holds null.
    json state;
    // The latest checkpoint's lists, by channel (checkpoint/shared_list.hpp).
    checkpoint::LentLists lists;
};

class ThreadHistory {
public:
    ThreadHistory(const CompiledGraph& graph, std::shared_ptr<checkpoint::CheckpointStore> store)
        : graph_(graph), store_(std::move(store)) {}

    // The latest checkpoint of a thread; empty without one.
    std::optional<ThreadState> get_state(const std::string& thread_id) const;
    // Newest first; empty without a checkpoint store. std::invalid_argument for a negative limit.
    std::vector<checkpoint::Checkpoint> get_state_history(const std::string& thread_id, int limit) const;
    // Apply writes to the thread's latest state and save an Updated checkpoint.
    // With `as_node`, the update stands for that node having run: the thread
    // continues where its edges lead. std::invalid_argument for a channel or a
    // node the graph does not have.
    void update_state(const std::string& thread_id, const json& values, const std::string& as_node);
    void update_state_writes(const std::string& thread_id, const std::vector<ChannelWrite>& writes,
                             const std::string& as_node);
    // Copy a checkpoint (the latest one when `checkpoint_id` is empty), its
    // pending writes and the nested run it paused inside into a new thread;
    // returns the new checkpoint's id. A refused fork saves nothing.
    std::string fork(const std::string& source_thread_id, const std::string& new_thread_id,
                     const std::string& checkpoint_id = "");

private:
    const CompiledGraph& graph_;
    std::shared_ptr<checkpoint::CheckpointStore> store_;
};

}  // namespace tovaline::graph
