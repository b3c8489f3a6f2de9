#pragma once
// A value kept per fiber, and per thread for code off fibers: what a run keeps
// "for the thread it runs on" (its stop token for the code below the graph,
// its task drivers, its step board) belongs to the run, and runs on fibers
// share threads. A fiber's values are destroyed when it finishes, on its own
// stack; a thread's when the thread ends.

#include <cstddef>

#include "tovaline/core/fiber.hpp"

namespace tovaline::core {

// A slot number for a new FiberLocal (each object has its own); std::length_error
// past FiberLocalSlots::kSlots.
std::size_t next_fiber_local_slot();

// A value is small (FiberLocalSlots::kValueBytes): a pointer or two.
template <class T>
class FiberLocal {
public:
    FiberLocal() : slot_(next_fiber_local_slot()) {}
    FiberLocal(const FiberLocal&) = delete;
    FiberLocal& operator=(const FiberLocal&) = delete;

    // The value of the fiber running on this thread, else the thread's; made on first use.
    T& get() const { return detail::running_locals().get<T>(slot_); }

private:
    std::size_t slot_;
};

}  // namespace tovaline::core
