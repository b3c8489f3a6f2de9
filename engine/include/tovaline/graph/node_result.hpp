#pragma once
// Everything a node hands back to the engine after one dispatch.

#include <optional>
#include <vector>

#include "tovaline/graph/channel_write.hpp"
#include "tovaline/graph/command.hpp"
#include "tovaline/graph/send.hpp"

namespace tovaline::graph {

// No comparison operators (see ChannelWrite). A run empties one in place for
// each step, keeping its lists' room (TaskOutcome::reset): a member added here
// must be emptied there too.
struct NodeResult {
    std::vector<ChannelWrite> writes;
    std::optional<Command> command;  // routing override, at most one
    std::vector<Send> sends;         // dynamic fan-out
};

}  // namespace tovaline::graph
