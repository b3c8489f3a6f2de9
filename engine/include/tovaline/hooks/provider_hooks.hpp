#pragma once
// The hooks around one model call: BeforeProviderRequest, then the call, then
// AfterProviderResponse. Used by the hook points of an engine and by whatever
// else sends provider requests on a host's behalf (the runtime context's
// interposition controller).

#include <asio/awaitable.hpp>

#include <memory>

#include "tovaline/hooks/hook_runtime.hpp"
#include "tovaline/hooks/runtime_event.hpp"
#include "tovaline/model/call_interceptors.hpp"

namespace tovaline::hooks {

// Whose call it is, when the caller knows: the events' owner scope and run id.
using ProviderCallOwner = EventOwner;

// HookBoundaryBlocked when a hook blocks; a blocked BeforeProviderRequest
// means `call` is never made.
asio::awaitable<model::ChatCompletion> around_provider_call(std::shared_ptr<const HookRuntime> runtime,
                                                            model::CompletionParams params, model::ChunkCallback sink,
                                                            model::ProviderCallInterceptors::Call call,
                                                            ProviderCallOwner owner = {});

}  // namespace tovaline::hooks
