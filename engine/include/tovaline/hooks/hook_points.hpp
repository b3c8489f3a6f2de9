#pragma once
// Where the engine fires hooks: the hook layer adds a runtime's entries to an
// engine's seams under one name, beside whatever other layers put there.
// Provider requests and responses go through a provider-call interceptor, tool
// executions through a tool-call interceptor, and the run's own milestones
// (input admitted, checkpoint published, result ready, run failed or
// cancelled) through a run observer; each entry is added only when the
// runtime has hooks at its phases. See docs/hooks.md.

#include <memory>
#include <string>

#include "tovaline/graph/engine.hpp"
#include "tovaline/hooks/hook_runtime.hpp"

namespace tovaline::hooks {

// Fires `runtime`'s hooks in every later run of `engine` through entries named
// `name`, replacing the entries of that name and no others; null removes them.
void install_hooks(graph::GraphEngine& engine, const std::string& name, std::shared_ptr<const HookRuntime> runtime);

// The engine's own hook runtime (GraphEngine.set_hook_runtime): install_hooks
// under the name the engine's runtime has, so that replacing or removing it
// leaves the hooks other layers installed (a strict profile's) in place.
void set_hook_runtime(graph::GraphEngine& engine, std::shared_ptr<const HookRuntime> runtime);

}  // namespace tovaline::hooks
