#pragma once
// What a compiled graph hands to every node it builds.

#include <memory>
#include <string>
#include <vector>

#include "tovaline/core/json.hpp"

namespace tovaline::model {
class Provider;
class Tool;
}  // namespace tovaline::model

namespace tovaline::graph {

// Copied freely: the engine compiles with a copy, node factories get copies.
// No comparison operators (see ChannelWrite).
struct NodeContext {
    std::shared_ptr<model::Provider> provider;  // may be null
    // Non-owning: whoever fills this keeps the tools alive for as long as the
    // context (and every copy of it) is used; a compiled graph owns its tools.
    std::vector<model::Tool*> tools;
    std::string model;
    std::string instructions;
    json extra_config;  // node-type-specific settings
    // Set when the graph is compiled only to be examined (validate): its nodes are
    // built to check their configuration but never run, so what only a run needs
    // (a provider) is not required.
    bool examine_only = false;
};

}  // namespace tovaline::graph
