#pragma once
// A fiber: synchronous code (a whole graph run) on a stack of its own, which a
// thread switches to and from. A run that waits for the network suspends its
// fiber and gives the thread to other runs; whatever it waits for wakes it, and
// any thread of its home may resume it: a fiber moves between threads, only
// while suspended. What a run keeps for itself lives in its fiber's locals
// (fiber_local.hpp); code on a fiber reads what is kept per thread only
// through calls that look it up afresh (current(), FiberLocal::get()), never
// through an address kept across a suspension, which may end on another thread.
// A switch also swaps the C++ runtime's record of the exceptions being handled,
// so a fiber that suspends inside a catch handler finds its exception again.
//
// The stack is reserved address space: only the pages a run touches become
// memory. A guard page below it turns an overflow into a fault, not a
// corruption of the neighbouring stack.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>

namespace tovaline::core {

class Fiber;
class FiberLocalSlots;

namespace detail {
// What a fiber's wakers share with it: its state and the number of its job
// (fiber.cpp holds the one table of how they change).
struct FiberControl;

// The locals the calling code sees: the running fiber's, or the thread's own.
// Out of line, and looked up afresh at every call: a thread-local's address
// kept by a caller across a suspension would be another thread's after it.
FiberLocalSlots& running_locals() noexcept;
}  // namespace detail

// Where a fiber is resumed: told when the fiber is ready to run again (once it
// has switched out, never while it runs), and then resumes it on any thread.
class FiberHome {
public:
    virtual void ready(Fiber& fiber) noexcept = 0;

protected:
    ~FiberHome() = default;
};

// Wakes one job of a fiber: the job that was running when it was made. Safe
// from any thread at any time, whatever the waker holds or knows: while the
// job runs, the wake-up is kept and passed on once it has switched out; while
// it is suspended, its home resumes it soon; once it has finished (the fiber
// may since run another job, or be gone), the wake-up does nothing and touches
// nothing of the fiber.
class FiberWaker {
public:
    FiberWaker() noexcept = default;

    void wake() const noexcept;

    // Whether it wakes a job at all (a default-made one does not).
    explicit operator bool() const noexcept { return control_ != nullptr; }
    friend bool operator==(const FiberWaker& a, const FiberWaker& b) noexcept {
        return a.control_ == b.control_ && a.job_ == b.job_;
    }

private:
    friend class Fiber;
    FiberWaker(std::shared_ptr<detail::FiberControl> control, std::uint64_t job) noexcept
        : control_(std::move(control)), job_(job) {}

    std::shared_ptr<detail::FiberControl> control_;
    std::uint64_t job_ = 0;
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

    // Off any fiber, on a thread of the home: runs the fiber until it suspends
    // or finishes; true once it has finished. A fiber is resumed when it has a
    // job it has not begun, or once its home was told it is ready. A wake-up
    // that came while it ran is passed to the home once it has switched out. An
    // exception `job` lets escape is reported on stderr (it cannot cross the
    // switch back).
    bool resume();

    // The fiber running on the calling thread; null off fibers. Out of line:
    // see detail::running_locals().
    static Fiber* current() noexcept;

    // On this fiber, unpinned: gives the thread back until a waker of its job
    // wakes it. Callers wait in a loop on their own condition: a wake-up meant
    // for an earlier wait may end this one early.
    void suspend();

    // On this fiber: a waker of the job it runs, for whatever it waits for.
    FiberWaker waker() const;

    // Whether code on the fiber has said it must not switch (FiberPin).
    bool pinned() const noexcept { return pins_ > 0; }

    FiberLocalSlots& locals() noexcept { return locals_; }

    // For the home's own bookkeeping: where it lists this fiber, and what last
    // ran it (a home resumes a fiber where its memory is warm when it can).
    std::size_t home_index = 0;
    const void* last_runner = nullptr;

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
    friend struct detail::FiberControl;
    friend class FiberPin;

    FiberHome& home_;
    std::unique_ptr<Stack> stack_;  // made first: a stack refused leaves the job untouched
    std::unique_ptr<Switch> switch_;
    std::function<void()> job_;
    FiberLocalSlots locals_;
    // Shared with the wakers, which may outlive the fiber.
    std::shared_ptr<detail::FiberControl> control_;
    int pins_ = 0;
    bool job_returned_ = false;  // set on the fiber as its job ends, read by resume() after the switch back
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
