#pragma once
// The seam around every node call of a run: interceptors that see each call's
// input and result, may change either, or answer without running the node.
// Nothing is installed by default, and a run without interceptors calls its
// nodes directly.

#include <asio/awaitable.hpp>

#include "tovaline/core/interceptor_chain.hpp"
#include "tovaline/graph/node_result.hpp"
#include "tovaline/graph/node_views.hpp"

namespace tovaline::graph {

using NodeInterceptors = core::InterceptorChain<asio::awaitable<NodeResult>(NodeInput)>;

}  // namespace tovaline::graph
