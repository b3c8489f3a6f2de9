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
#include "tovaline/model/provider_interposition.hpp"

namespace tovaline::hooks {

// Fires `runtime`'s hooks in every later run of `engine`; null removes them,
// refused (std::invalid_argument) while the engine's model calls go through an
// interposition that requires hooks (a strict profile attached to it).
// Replaces the engine's provider-call and tool-call interceptors. The hooks
// around model calls are left to `fires_model_hooks`, an interposition that
// fires them itself on the request it assembles, in the runs it answers; a
// run answered directly or by another interposition fires them as usual.
void set_hook_runtime(graph::GraphEngine& engine, std::shared_ptr<const HookRuntime> runtime,
                      const std::shared_ptr<const model::ProviderInterposition>& fires_model_hooks = nullptr);

}  // namespace tovaline::hooks
