#pragma once
// The seam through which a layer above the graph core answers a run's model
// calls in place of the node's provider (the runtime context's interposition
// controller, for one). It is the terminal call of an engine's provider-call
// chain: a run without one asks the provider directly, and the provider-call
// interceptors (hooks, for one) wrap it as they would wrap the provider.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "tovaline/model/chat.hpp"
#include "tovaline/model/provider.hpp"

namespace tovaline::model {

// Where a model call is made: the run, its thread, the superstep and the node.
// Stable across a resume of the same thread (the run id is not).
struct ProviderCallSite {
    std::string run_id;
    std::string thread_id;
    std::int32_t step = 0;
    std::string node;
    std::uint32_t task_ordinal = 0;  // which of the step's tasks of the node
};

class ProviderInterposition {
public:
    virtual ~ProviderInterposition() = default;
    virtual asio::awaitable<ChatCompletion> answer(CompletionParams params, ChunkCallback on_chunk,
                                                   ProviderCallSite site) const = 0;
    // The name of the provider-call interceptor whose work this interposition
    // does itself on every call it answers (a strict profile's controller fires
    // its profile's model-call hooks on the request it assembles): a run it
    // answers leaves that entry out, so the work is done once. Empty: none.
    virtual std::string_view stands_in_for() const noexcept { return {}; }
};

}  // namespace tovaline::model
