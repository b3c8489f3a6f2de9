#pragma once
// The bound on the threads of a pool that compute at once (paced_pool.hpp):
// one slot for each. A thread of the pool holds a slot while it runs a job
// outside every region that says it blocks (blocking_region.hpp); it gives the
// slot back on entering such a region and takes one again on leaving it, so
// the bound holds at every moment, not only when the pool adds a thread.
//
// Taking a free slot is one atomic operation. A thread that finds none waits
// for one where it is: code around the end of a region may keep what belongs
// to its thread (SQLite's connection mutex around its busy handler), so the
// run's fiber must not move to another thread there. It waits holding nothing
// the threads computing may block on without saying so (blocking_region.hpp),
// as a thread back from a system call waits for a processor: otherwise the
// thread holding the slot could block on the waiter, and each wait for the
// other. The wait hears the run's stop and has a bound: a thread that holds a
// slot may still block in code that never said so (a C++ node that sleeps).
// Past the bound, once the run stops, or once the pool closes the slots at
// its stop, the waiter goes on over the bound and gives the slot it borrowed
// back as any other.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace tovaline::core {

class CancelToken;

class ComputeSlots {
public:
    using Clock = std::chrono::steady_clock;

    // `slots` threads compute at once; a thread waits `longest_wait` for a slot at most.
    ComputeSlots(std::size_t slots, Clock::duration longest_wait) noexcept;
    ComputeSlots(const ComputeSlots&) = delete;
    ComputeSlots& operator=(const ComputeSlots&) = delete;

    // Takes a free slot if there is one; once closed, always (over the bound).
    bool try_take() noexcept;

    // Gives a slot back, to a waiter if one waits.
    void give() noexcept;

    // Whether a slot is free now: a hint.
    bool any_free() const noexcept { return free_.load(std::memory_order_relaxed) > 0; }

    // Whether a thread waits for a slot now: a hint.
    bool anyone_waits() const noexcept { return waiters_.load(std::memory_order_relaxed) > 0; }

    // The waits in take() that ended at the longest wait, neither stopped nor
    // closed: each is a thread that went on over the bound because the thread
    // holding the slot it waited for blocked without saying so. Zero while every
    // wait for a slot holds nothing a thread that computes may block on.
    std::size_t waits_past_bound() const noexcept { return waits_past_bound_.load(std::memory_order_relaxed); }

    // Holds a slot on return: a free one, or one borrowed past the bound once
    // `stop` (may be null) is cancelled, the longest wait has passed or the
    // slots are closed.
    void take(const CancelToken* stop) noexcept;

    // For work not started yet, which threads waiting in take() (work
    // already under way) go before: takes a slot by `deadline` (true), or
    // none (false). Closed: true at once.
    bool take_until(Clock::time_point deadline) noexcept;

    // At the pool's stop: the work still running finishes without waiting.
    void close() noexcept;

private:
    // Waits with mutex_ held until `take_one()` takes a slot, `until` passes or `give_up()`.
    template <class TakeOne, class GiveUp>
    bool wait_for_slot(std::unique_lock<std::mutex>& lock, Clock::time_point until, TakeOne take_one, GiveUp give_up);
    void borrow() noexcept { free_.fetch_sub(1, std::memory_order_acquire); }

    const Clock::duration longest_wait_;
    // Free slots; below zero while more are borrowed past the bound than are free.
    std::atomic<std::ptrdiff_t> free_;
    std::atomic<int> waiters_{0};
    int started_waiting_ = 0;  // waiters in take(), with mutex_
    std::atomic<bool> closed_{false};
    std::atomic<std::size_t> waits_past_bound_{0};
    std::mutex mutex_;
    std::condition_variable given_;  // with mutex_: a slot was given back, or the wait's reason to stop came
};

}  // namespace tovaline::core
