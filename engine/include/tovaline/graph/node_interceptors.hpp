#pragma once
// The seam around every node call of a run: interceptors that see each call's
// input and result, may change either, or answer without running the node.
// Nothing is installed by default, and a run without interceptors calls its
// nodes directly. The chain's type is named beside RunContext, which carries
// it; this header completes what an interceptor works with.

#include <asio/awaitable.hpp>

#include "tovaline/core/interceptor_chain.hpp"
#include "tovaline/graph/node_result.hpp"
#include "tovaline/graph/run_context.hpp"

