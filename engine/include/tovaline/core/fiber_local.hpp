#pragma once
// A value kept per fiber, and per thread for code off fibers: what a run keeps
// "for the thread it runs on" (its stop token for the code below the graph,
// its task drivers, its step board) belongs to the run, and runs on fibers
// share threads. A fiber's values are destroyed when it finishes, on its own
// stack; a thread's when the thread ends.

#include <cstddef>

#include "tovaline/core/fiber.hpp"

namespace tovaline::core {

// A slot number for a new FiberLocal (each object has its own).
std::size_t next_fiber_local_slot() noexcept;

// `Tag` is a type of the value's own (one per FiberLocal object): the
// thread's copy is a thread_local of that type pair, as cheap to reach as a
// plain thread_local, which matters to runs off fibers (every synchronous run).
template <class T, class Tag>
class FiberLocal {
public:
    FiberLocal() noexcept : slot_(next_fiber_local_slot()) {}
    FiberLocal(const FiberLocal&) = delete;
    FiberLocal& operator=(const FiberLocal&) = delete;

    // The value of the fiber running on this thread, else the thread's; made on first use.
    T& get() const {
        if (Fiber* fiber = Fiber::current()) return *static_cast<T*>(fiber->locals().get(slot_, &make, &destroy));
        thread_local T value{};
        return value;
    }

private:
    static void* make() { return new T(); }
    static void destroy(void* value) { delete static_cast<T*>(value); }

    std::size_t slot_;
};

}  // namespace tovaline::core
