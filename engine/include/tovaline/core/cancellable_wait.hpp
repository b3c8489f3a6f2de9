#pragma once
// A timed wait inside a coroutine that the cancel tokens wake themselves: a
// cancelled wait returns at once instead of at the next look at its token.

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <vector>

#include "tovaline/core/cancel_token.hpp"

namespace tovaline::core {

// Suspends until `until`, or until one of `tokens` (null entries are skipped) is
// cancelled; true when one is. Taken by value: the coroutine outlives the call.
// A cancellation of the awaiting operation itself (asio's per-operation
// cancellation) still ends the wait with its system_error.
asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point until,
                                 std::vector<std::shared_ptr<CancelToken>> tokens);

}  // namespace tovaline::core
