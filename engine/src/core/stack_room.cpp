#include "tovaline/core/stack_room.hpp"

#include <pthread.h>

#include "tovaline/core/fiber.hpp"

#include <limits>

namespace tovaline::core {
namespace {

// The calling thread's own stack, as the thread library made it.
StackBounds thread_stack() noexcept {
    StackBounds bounds;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return bounds;
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attributes, &low, &size) == 0) {
        bounds.low = reinterpret_cast<std::uintptr_t>(low);
        bounds.high = bounds.low + size;
    }
    pthread_attr_destroy(&attributes);
    return bounds;
}

}  // namespace

StackBounds running_stack() noexcept {
    if (const Fiber* fiber = Fiber::current()) {
        const auto low = reinterpret_cast<std::uintptr_t>(fiber->stack_low());
        return StackBounds{low, low + fiber->stack_size()};
    }
    thread_local const StackBounds own = thread_stack();
    return own;
}

// Not inlined: the frame measured is this call's, below every frame of its caller.
[[gnu::noinline]] std::size_t stack_room() noexcept {
    const StackBounds bounds = running_stack();
    if (!bounds.known()) return std::numeric_limits<std::size_t>::max();
    // The frame address, not a local's: a sanitizer may keep locals on a stack of its own.
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    // Outside the bounds: on a stack nobody named (another library's fiber),
    // whose end is unknown.
    if (here <= bounds.low || here > bounds.high) return std::numeric_limits<std::size_t>::max();
    return here - bounds.low;
}

}  // namespace tovaline::core
