#pragma once
// Cancels tokens when their deadlines come: the one timer behind every run's
// deadline. One thread, started by the first deadline armed, sleeps until the
// earliest one. Arming and disarming take one short lock and wake that thread
// only when the new deadline is earlier than the time it already wakes at, so
// back-to-back runs with the same timeout cost no wake-up each; a run without
// a deadline never comes here.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "tovaline/core/cancel_token.hpp"

namespace tovaline::core {

class DeadlineTimers {
public:
    using Clock = std::chrono::steady_clock;
    // Names one armed deadline; disarming a ticket that has fired does nothing.
    using Ticket = std::pair<Clock::time_point, std::uint64_t>;

    DeadlineTimers() = default;
    DeadlineTimers(const DeadlineTimers&) = delete;
    DeadlineTimers& operator=(const DeadlineTimers&) = delete;
    ~DeadlineTimers() { stop(); }

    // Cancels `token` for StopReason::deadline at `when`, unless it has expired
    // or the ticket is disarmed first. Once stopped, arms nothing (a ticket that
    // never fires). The cancel runs on the timer thread: what it wakes must not
    // block.
    Ticket arm(Clock::time_point when, std::weak_ptr<CancelToken> token);
    void disarm(const Ticket& ticket);

    // Deadlines armed and not yet fired or disarmed.
    std::size_t pending() const;
    // Whether the timer thread was ever started.
    bool started() const;

    // Drops every deadline and joins the thread. Later arms do nothing.
    void stop() noexcept;

private:
    void serve();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::map<Ticket, std::weak_ptr<CancelToken>> armed_;
    std::uint64_t next_ = 0;
    Clock::time_point wakes_at_ = Clock::time_point::max();  // when the thread looks next
    std::thread thread_;
    bool stopping_ = false;
};

}  // namespace tovaline::core
