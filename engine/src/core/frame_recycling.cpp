#include "tovaline/core/frame_recycling.hpp"

#include <asio/detail/call_stack.hpp>
#include <asio/detail/thread_context.hpp>
#include <asio/detail/thread_info_base.hpp>

#include <optional>

namespace tovaline::core {

namespace {

using ThreadCallStack = asio::detail::call_stack<asio::detail::thread_context, asio::detail::thread_info_base>;

// The key of the thread's own entry: asio finds its contexts by their own
// addresses, never this one, so no context takes the thread for one of its own.
asio::detail::thread_context not_a_context;

struct ThreadFrames {
    asio::detail::thread_info_base record;  // declared first: outlives the entry that names it
    // Only ever made at the bottom of the thread's call stack (nothing
    // pushed above it lives longer), so its end, at the thread's, leaves the
    // stack empty rather than naming a gone entry.
    std::optional<ThreadCallStack::context> entry;
};

}  // namespace

void reuse_frames_on_this_thread() noexcept {
    thread_local ThreadFrames frames;
    if (frames.entry || ThreadCallStack::top() != nullptr) return;
    frames.entry.emplace(&not_a_context, frames.record);
}

}  // namespace tovaline::core
