/*
 * Cancels tokens when their deadlines pass, using one thread that starts on the first arm. arm()
 * files a weak reference to the token under a ticket of time and sequence number, and nudges the
 * thread only when the new deadline is earlier than the one it sleeps toward. serve() takes due
 * entries in time order, cancels them with the lock released, and sleeps until the next deadline.
 * stop() clears everything and joins the thread.
 */
#include "tovaline/core/deadline_timers.hpp"

#include <pthread.h>

#include <vector>

#include "tovaline/core/engine_thread.hpp"

namespace tovaline::core {

DeadlineTimers::Ticket DeadlineTimers::arm(Clock::time_point when, std::weak_ptr<CancelToken> token) {
    bool wake = false;
    Ticket ticket;
    {
        std::lock_guard lock(mutex_);
        // The sequence number keeps two tickets for the same instant apart, so each can be
        // disarmed alone.
        ticket = Ticket{when, ++next_};
        // Once stopping, the ticket is handed back unarmed, and disarming it later erases nothing.
        if (stopping_) return ticket;
        armed_.emplace(ticket, std::move(token));
        if (!thread_.joinable()) {
            thread_ = start_engine_thread([this] { serve(); });
        } else if (when < wakes_at_) {
            wakes_at_ = when;
            wake = true;
        }
    }
    if (wake) wake_.notify_one();
    return ticket;
}

void DeadlineTimers::disarm(const Ticket& ticket) {
    // No wake-up: the thread finds nothing due when it looks, and sleeps on.
    std::lock_guard lock(mutex_);
    armed_.erase(ticket);
}

std::size_t DeadlineTimers::pending() const {
    std::lock_guard lock(mutex_);
    return armed_.size();
}

bool DeadlineTimers::started() const {
    std::lock_guard lock(mutex_);
    return thread_.joinable();
}

void DeadlineTimers::serve() {
    pthread_setname_np(pthread_self(), "tovaline-time");
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const Clock::time_point now = Clock::now();
        std::vector<std::shared_ptr<CancelToken>> due;
        while (!armed_.empty() && armed_.begin()->first.first <= now) {
            // A token already destroyed is dropped without a cancel.
            if (auto token = armed_.begin()->second.lock()) due.push_back(std::move(token));
            armed_.erase(armed_.begin());
        }
        if (!due.empty()) {
            // Cancelling wakes waits and linked tokens: never under our lock.
            lock.unlock();
            for (const auto& token : due) token->cancel(StopReason::deadline);
            due.clear();
            lock.lock();
            // The clock is read again, since more deadlines may have passed while cancelling.
            continue;
        }
        wakes_at_ = armed_.empty() ? Clock::time_point::max() : armed_.begin()->first.first;
        if (wakes_at_ == Clock::time_point::max()) {
            wake_.wait(lock);
        } else {
            wake_.wait_until(lock, wakes_at_);
        }
    }
}

void DeadlineTimers::stop() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && !thread_.joinable()) return;
        stopping_ = true;
        armed_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace tovaline::core
