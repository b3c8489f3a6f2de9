#pragma once
// The seam through which a layer above the graph core answers a run's model
// calls in place of the node's provider (the runtime context's interposition
// controller, for one). Lent to a run as a run extension; a run without one
// asks the provider directly. It is the innermost link of a model call: the
// provider-call interceptors (hooks, for one) still wrap it.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>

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
    // True for an interposition that must never answer without the engine's
    // hooks firing around the rest of the run (a strict runtime profile's): the
    // engine then refuses to have its hooks removed.
    virtual bool requires_hooks() const noexcept { return false; }
};

}  // namespace tovaline::model
