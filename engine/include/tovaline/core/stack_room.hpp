#pragma once
// How much stack the calling code has left. A call that may nest without a
// bound the engine sees (a Python node running an engine again, whose node
// does the same) refuses to go deeper once the stack left is too small,
// whatever size the thread was given: counting levels alone holds on a large
// stack and overflows a small one.
//
// A thread's own stack is looked up once per thread; a run on a fiber is
// measured against the fiber's stack.

#include <cstddef>
#include <cstdint>

namespace tovaline::core {

// One stack, growing down from `high` towards `low`. Empty when unknown.
struct StackBounds {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;

    bool known() const noexcept { return low < high; }
};

// Bytes between the caller's frame and the end of the stack now running;
// SIZE_MAX when that stack's bounds are unknown (or the frame is not inside
// them: a stack another library switched to).
std::size_t stack_room() noexcept;

// The stack now running on this thread: the fiber's, else the thread's own.
StackBounds running_stack() noexcept;

}  // namespace tovaline::core
