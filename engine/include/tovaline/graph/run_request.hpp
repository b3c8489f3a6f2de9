#pragma once
// Everything one run of a GraphEngine is asked to do: what to run and under
// which metadata, where its events go, what it continues from, and what it
// borrows in place of the engine's own collaborators.

#include <memory>
#include <optional>
#include <string>

#include "tovaline/core/json.hpp"
#include "tovaline/graph/graph_event.hpp"
#include "tovaline/graph/run_config.hpp"

namespace tovaline::checkpoint {
class CheckpointStore;
}  // namespace tovaline::checkpoint

namespace tovaline::store {
class Store;
}  // namespace tovaline::store

namespace tovaline::graph {

// Collaborators lent to one run in place of the engine's own; an empty member
// means "the engine's".
struct RunResources {
    std::shared_ptr<checkpoint::CheckpointStore> checkpoints;
    std::shared_ptr<store::Store> store;
};

// A saved point of the run's thread to continue from, with the human's answer
// (null for none): the task that paused runs again with it in its context, and
// finished sibling tasks are taken from their pending writes.
struct ResumeRequest {
    // The thread's latest checkpoint, which must still have work left.
    static ResumeRequest latest(json value) { return ResumeRequest{{}, std::move(value)}; }
    // Exactly `checkpoint_id`, which must belong to the run's thread; the new
    // checkpoints branch the thread's history from it. std::invalid_argument
    // for an empty id.
    static ResumeRequest exactly(std::string checkpoint_id, json value);

    std::string checkpoint_id;  // empty: the latest
    json value;
};

// Copies share the configuration's token and accumulator (see RunConfig).
// Members default to empty, so designated initializers name only what differs.
struct RunRequest {
    RunConfig config{};
    RunMetadata metadata{};
    EventSink sink{};                       // empty: the run streams nothing
    std::optional<ResumeRequest> resume{};  // empty: a run from the start (or config.resume_if_exists)
    RunResources resources{};
};

}  // namespace tovaline::graph
