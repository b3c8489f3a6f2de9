#pragma once
// Dynamic fan-out: run `target_node` once more, with an input of its own.

#include <string>

#include "tovaline/core/json.hpp"

namespace tovaline::graph {

// No comparison operators on purpose (see ChannelWrite).
struct Send {
    std::string target_node;
    json input;
    // Engine-internal text Python never sees (the path of the task that sent it);
    // every copy carries it unchanged.
    std::string origin;
};

}  // namespace tovaline::graph
