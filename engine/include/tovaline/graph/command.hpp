#pragma once
// Routing override: write state and pick the next node in one step.

#include <string>
#include <vector>

#include "tovaline/graph/channel_write.hpp"

namespace tovaline::graph {

// No comparison operators (see ChannelWrite).
struct Command {
    std::string goto_node;              // the node to run next, bypassing edges
    std::vector<ChannelWrite> updates;  // applied together with the jump
};

}  // namespace tovaline::graph
