#pragma once
// The seams around every provider call and every tool call a run's nodes make:
// interceptors that see each call's arguments and result, may change either,
// or answer without calling the provider or running the tool. The layers
// above the graph core add them to an engine under names of their own
// (graph/run_seams.hpp), and each run is lent one chain of each kind as run
// extensions; nothing is installed by default, and a run without them calls
// providers and tools directly.

#include <asio/awaitable.hpp>

#include <string>

#include "tovaline/core/interceptor_chain.hpp"
#include "tovaline/core/json.hpp"
#include "tovaline/model/chat.hpp"
#include "tovaline/model/provider.hpp"
#include "tovaline/model/tool.hpp"

namespace tovaline::model {

// Around a model call: its parameters and its streaming sink (empty when no one
// listens), the completion it answers with.
using ProviderCallInterceptors =
    core::InterceptorChain<asio::awaitable<ChatCompletion>(CompletionParams, ChunkCallback)>;

// Around a tool call: its arguments and context (the context names the tool,
// the call and the node), the text the model gets back. `next` runs the tool
// under its execution policy.
using ToolCallInterceptors = core::InterceptorChain<asio::awaitable<std::string>(json, ToolExecutionContext)>;

}  // namespace tovaline::model
