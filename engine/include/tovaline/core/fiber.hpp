#pragma once
// A fiber: synchronous code (a whole graph run) on a stack of its own, which a
// thread switches to and from. A run that waits for the network suspends its
// fiber and gives the thread to other runs; whatever it waits for wakes it, and
// the thread that started it resumes it. A fiber never moves to another thread:
// what code keeps per thread stays valid across a suspension, and what a run
// keeps for itself lives in its fiber's locals (fiber_local.hpp).
//
// The stack is reserved address space: only the pages a run touches become
// memory. A guard page below it turns an overflow into a fault, not a
// corruption of the neighbouring stack.

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <new>

namespace tovaline::core {

class Fiber;
class FiberLocalSlots;

namespace detail {
// What the calling thread runs: the fiber (null off fibers) and the locals its
// code sees, the fiber's or the thread's own (null until the thread first asks).
// One thread-local read reaches both: the engine lives in a shared object, where
// each thread-local costs a call to find, and every step of every run asks.
struct Running {
    Fiber* fiber = nullptr;
    FiberLocalSlots* locals = nullptr;
};
inline thread_local Running running;

// The thread's own locals, made on the thread's first use.
FiberLocalSlots& thread_locals();
}  // namespace detail

// The thread a fiber belongs to: told when the fiber is ready to run again,
// and the only one that resumes it.
class FiberHome {
public:
    virtual void ready(Fiber& fiber) noexcept = 0;

protected:
    ~FiberHome() = default;
};

// What code keeps per fiber, or per thread off fibers: see fiber_local.hpp.
// The values live in place, so a run that uses them allocates nothing for them.
class FiberLocalSlots {
public:
    // How many FiberLocal objects the process may make, and how large a value each may hold.
    static constexpr std::size_t kSlots = 8;
    static constexpr std::size_t kValueBytes = 16;
    static_assert(kSlots <= 32, "one bit per slot");

    FiberLocalSlots() = default;
    FiberLocalSlots(const FiberLocalSlots&) = delete;
    FiberLocalSlots& operator=(const FiberLocalSlots&) = delete;
    ~FiberLocalSlots() { clear(); }

    // The value in `slot`, made (value-initialised) on first use.
    template <class T>
    T& get(std::size_t slot) {
        static_assert(sizeof(T) <= kValueBytes && alignof(T) <= alignof(Value), "a fiber-local value is a pointer or two");
        Value& value = values_[slot];
        if (value.destroy == nullptr) {
            ::new (static_cast<void*>(value.bytes)) T();
            value.destroy = [](void* made) { static_cast<T*>(made)->~T(); };
            made_ |= 1U << slot;
        }
        return *std::launder(reinterpret_cast<T*>(value.bytes));
    }

    // Destroys every value, newest slot first, and those the destructors made again.
    void clear() noexcept;

private:
    struct alignas(16) Value {
        unsigned char bytes[kValueBytes];
        void (*destroy)(void*) = nullptr;  // null while the slot holds no value
    };
    std::array<Value, kSlots> values_{};
    unsigned made_ = 0;  // a bit per slot that holds a value
};

class Fiber {
public:
    // Stack reserved for each fiber. Python code and nested runs run on it, so
    // it is as large as a thread's default stack; it costs address space, and
    // memory only for the pages touched.
    static constexpr std::size_t kStackBytes = std::size_t{8} << 20;

    // Reserves the stack, then takes `job`, which runs on the first resume().
    // std::system_error when the address space or the process's mappings run
    // out; `job` is then left as it was, for the caller to run otherwise.
    Fiber(std::function<void()>&& job, FiberHome& home);
    // A finished fiber takes `job`, to run on its next resume() on the same
    // stack: a home that keeps finished fibers makes no new one per job.
    void restart(std::function<void()>&& job);
    // Only for a fiber that finished or never started: a suspended fiber's
    // stack holds frames that may still be reached.
    ~Fiber();
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;

    // On the home thread, off any fiber: runs the fiber until it suspends or
    // finishes; true once it has finished. An exception `job` lets escape is
    // reported on stderr (it cannot cross the switch back).
    bool resume();

    // The fiber running on the calling thread; null off fibers.
    static Fiber* current() noexcept { return detail::running.fiber; }

    // On this fiber, unpinned: gives the thread back until wake() is called.
    // Callers wait in a loop on their own condition: a wake-up meant for an
    // earlier wait may end this one early.
    void suspend();

    // From any thread: the home thread resumes the fiber soon. Harmless while
    // the fiber runs (it is resumed once more, finds nothing, and suspends).
    void wake() noexcept;

    // Whether code on the fiber has said it must not switch (FiberPin).
    bool pinned() const noexcept { return pins_ > 0; }

    FiberLocalSlots& locals() noexcept { return locals_; }

    // Where the home lists this fiber, for the home's own bookkeeping.
    std::size_t home_index = 0;

    // The stack's lowest usable address and its size, for code that measures
    // how much stack is left.
    const char* stack_low() const noexcept;
    std::size_t stack_size() const noexcept;

    // The number of fibers alive in the process (made, not yet destroyed).
    static std::size_t alive() noexcept;

private:
    struct Stack;
    struct Switch;
    friend struct FiberEntry;
    friend class FiberPin;

    FiberHome& home_;
    std::unique_ptr<Stack> stack_;  // made first: a stack refused leaves the job untouched
    std::unique_ptr<Switch> switch_;
    std::function<void()> job_;
    FiberLocalSlots locals_;
    std::atomic<bool> wake_pending_{false};
    int pins_ = 0;
    bool started_ = false;
    bool finished_ = false;
};

// Pins the fiber running on this thread (if any) while it lives: code under
// it keeps state on the thread that another fiber must not see (Python's frame
// stack), so a wait under it blocks the thread instead of switching.
class FiberPin {
public:
    FiberPin() noexcept : fiber_(Fiber::current()) {
        if (fiber_ != nullptr) ++fiber_->pins_;
    }
    ~FiberPin() {
        if (fiber_ != nullptr) --fiber_->pins_;
    }
    FiberPin(const FiberPin&) = delete;
    FiberPin& operator=(const FiberPin&) = delete;

private:
    Fiber* fiber_;
};

// The fiber running on this thread when it may switch; null off fibers or when pinned.
inline Fiber* switchable_fiber() noexcept {
    Fiber* fiber = Fiber::current();
    return fiber != nullptr && !fiber->pinned() ? fiber : nullptr;
}

}  // namespace tovaline::core
