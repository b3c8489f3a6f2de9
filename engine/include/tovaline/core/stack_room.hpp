#pragma once
// How much stack the calling code has left. A call that may nest without a
// bound the engine sees (a Python node running an engine again, whose node
// does the same) refuses to go deeper once the stack left is too small,
// whatever size the thread was given: counting levels alone holds on a large
// stack and overflows a small one.
//
// A thread's own stack is looked up once per thread. Code that switches a
// thread onto another stack (a fiber scheduler) says which stack is running
// with a RunningStack for as long as it runs there.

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
// them: a stack switched to without a RunningStack).
std::size_t stack_room() noexcept;

// Makes `bounds` the stack now running on this thread until destruction,
// which restores the one before: a fiber entered from another fiber returns
// to that one's bounds.
class RunningStack {
public:
    explicit RunningStack(StackBounds bounds) noexcept;
    ~RunningStack();
    RunningStack(const RunningStack&) = delete;
    RunningStack& operator=(const RunningStack&) = delete;

    // The stack now running on this thread: the one a RunningStack set, else
    // the thread's own.
    static StackBounds current() noexcept;

private:
    StackBounds previous_;
};

}  // namespace tovaline::core
