#pragma once
// What the engine records in a checkpoint's metadata about how the checkpoint
// came to be and how a run continues from it, read and written in one place.
// The stored form is unchanged: each fact keeps its key in the metadata object
// ("source", "global_version", "sends", "paused_task", "subgraph" with "node"
// and "checkpoint_id", "forked_from"), and keys the engine does not know stay
// as they are.

#include <cstddef>
#include <optional>
#include <string>

#include "tovaline/core/json.hpp"

namespace tovaline::checkpoint {

// The pause checkpoint of the run nested in subgraph node `node`, which paused
// the run that saved the checkpoint.
struct NestedPause {
    std::string node;
    std::string checkpoint_id;
};

// No comparison operators. An absent fact is not written.
struct CheckpointFacts {
    // Why it was saved: "input", "loop", "interrupt", "interrupt_before",
    // "update", "fork"...; empty when absent or not text.
    std::string source;
    // The state's global version, as stored (null when absent).
    json global_version;
    // The Send tasks among the next nodes, as stored: [{"node", "input"}], in
    // the order they follow the routed nodes.
    std::optional<json> sends;
    // The position in the next nodes of the task that paused; read only when
    // it is a non-negative whole number.
    std::optional<std::size_t> paused_task;
    // Read only when both of its members are text.
    std::optional<NestedPause> nested_pause;
    // The thread a fork copied the checkpoint from.
    std::optional<std::string> forked_from;

    static CheckpointFacts read(const json& metadata);
    // Sets each fact present here under its key of `metadata` (made an object
    // when it is not one): a key already there keeps its place, a new one goes
    // last, in the order of the members above.
    void write_to(json& metadata) const;
};

}  // namespace tovaline::checkpoint
