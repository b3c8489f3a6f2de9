#pragma once
// How much stack the calling code has left. A run that may nest without a
// bound the engine sees (a subgraph inside a subgraph, a Python node running an
// engine again, whose node does the same) refuses to go deeper once the stack
// left is too small, whatever size the thread or fiber was given: counting
// levels alone holds on a large stack and overflows a small one.
//
// A thread's own stack is looked up once per thread; a run on a fiber is
// measured against the fiber's stack.

#include <cstddef>
#include <cstdint>
#include <stdexcept>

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

// The stack a nested run must find left, or it is refused: a subgraph's run,
// or an engine call made from a node. Measured on x86-64 (g++ 12 -O2, CPython
// 3.13): a subgraph level takes about 5 KiB from one nested run to the next, a
// Python node running an engine again 8.5 KiB; the innermost level, with a
// model call through a Python provider, a SQLite save and the refusal raised
// back through it, reaches at most 18 KiB below its call. Over three times
// that leaves the node room for what else it does (Python frames, a TLS
// handshake of a transfer). Sanitizers widen every frame.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kStackForNestedRun = 4 * 64 * 1024;
#else
inline constexpr std::size_t kStackForNestedRun = 64 * 1024;
#endif

// A nested run refused for want of stack. The binding raises RecursionError.
class NestedTooDeep : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace tovaline::core
