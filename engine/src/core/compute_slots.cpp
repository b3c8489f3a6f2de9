#include "tovaline/core/compute_slots.hpp"

#include <exception>
#include <optional>
#include <stop_token>

#include "tovaline/core/cancel_token.hpp"

namespace tovaline::core {

namespace {

// Wakes the waiters of a slot when a run's stop comes.
struct WakeWaiters {
    std::mutex* mutex;
    std::condition_variable* given;
    void operator()() const noexcept {
        std::lock_guard lock(*mutex);
        given->notify_all();
    }
};

// Takes a free slot, never one past the bound.
bool take_free(std::atomic<std::ptrdiff_t>& free) noexcept {
    std::ptrdiff_t seen = free.load();
    while (seen > 0) {
        if (free.compare_exchange_weak(seen, seen - 1)) return true;
    }
    return false;
}

}  // namespace

ComputeSlots::ComputeSlots(std::size_t slots, Clock::duration longest_wait) noexcept
    : longest_wait_(longest_wait), free_(static_cast<std::ptrdiff_t>(slots)) {}

bool ComputeSlots::try_take() noexcept {
    if (take_free(free_)) return true;
    if (!closed_.load(std::memory_order_acquire)) return false;
    borrow();
    return true;
}

void ComputeSlots::give() noexcept {
    // Sequentially consistent with the waiter's count and look: a waiter that
    // counted itself after this load sees the slot when it looks.
    free_.fetch_add(1);
    if (waiters_.load() == 0) return;
    std::lock_guard lock(mutex_);
    // Every waiter looks: one that is giving up as this arrives must not swallow the only wake-up.
    given_.notify_all();
}

template <class TakeOne, class GiveUp>
bool ComputeSlots::wait_for_slot(std::unique_lock<std::mutex>& lock, Clock::time_point until, TakeOne take_one,
                                 GiveUp give_up) {
    waiters_.fetch_add(1);
    bool taken = false;
    while (!(taken = take_one()) && !give_up() && Clock::now() < until) given_.wait_until(lock, until);
    waiters_.fetch_sub(1);
    return taken;
}

void ComputeSlots::take(const CancelToken* stop) noexcept {
    if (take_free(free_)) return;
    const Clock::time_point until = Clock::now() + longest_wait_;
    // Made before the lock is taken: a token already cancelled runs the callback at once.
    std::optional<std::stop_callback<WakeWaiters>> wake_on_stop;
    if (stop != nullptr) {
        try {
            wake_on_stop.emplace(stop->stop_token(), WakeWaiters{&mutex_, &given_});
        } catch (const std::exception&) {
            // No memory for the token's stop source: the wait still ends at its bound.
        }
    }
    std::unique_lock lock(mutex_);
    ++started_waiting_;
    const auto given_up = [&] {
        return closed_.load(std::memory_order_acquire) || (stop != nullptr && stop->is_cancelled());
    };
    const bool taken = wait_for_slot(lock, until, [&] { return take_free(free_); }, given_up);
    if (!taken && !given_up()) waits_past_bound_.fetch_add(1, std::memory_order_relaxed);
    // The work not started that waited behind this thread may take a slot left free.
    if (--started_waiting_ == 0 && any_free()) given_.notify_all();
    if (!taken) borrow();
}

bool ComputeSlots::take_until(Clock::time_point deadline) noexcept {
    std::unique_lock lock(mutex_);
    const bool taken = wait_for_slot(
        lock, deadline, [&] { return started_waiting_ == 0 && take_free(free_); },
        [&] { return closed_.load(std::memory_order_acquire); });
    return taken || try_take();  // closed meanwhile: over the bound
}

void ComputeSlots::close() noexcept {
    closed_.store(true, std::memory_order_release);
    std::lock_guard lock(mutex_);
    given_.notify_all();
}

}  // namespace tovaline::core
