#pragma once
// Where the engine fires hooks: the hook layer installs a runtime on an engine
// through the graph core's seams, lent to every later run as run extensions.
// Provider requests and responses go through the provider-call interceptors,
// tool executions through the tool-call interceptors, and the run's own
// milestones (input admitted, checkpoint published, result ready, run failed
// or cancelled) through a run observer. See docs/hooks.md.

#include <memory>

#include "tovaline/graph/engine.hpp"
#include "tovaline/hooks/hook_runtime.hpp"

namespace tovaline::hooks {

// Whether the engine fires the hooks around model calls, or leaves them to
// whoever answers those calls (an interposition that fires them itself).
enum class ModelCallHooks { Fire, Skip };

// Fires `runtime`'s hooks in every later run of `engine`; null removes them.
// Replaces the engine's provider-call and tool-call interceptors.
void set_hook_runtime(graph::GraphEngine& engine, std::shared_ptr<const HookRuntime> runtime,
                      ModelCallHooks model_calls = ModelCallHooks::Fire);

}  // namespace tovaline::hooks
