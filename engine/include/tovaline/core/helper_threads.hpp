#pragma once
// Threads that help a caller with work it has split up (the tasks of a graph
// step). A job may say when it is due; jobs start in the order they were
// posted, none before its time, on an idle thread or on a new one when none is
// idle. One idle thread keeps the time of the next job due, so posting a job
// that is not due yet costs no wake-up while one does. Threads stay for later
// jobs until stop(): a step pays at most a wake-up, not a thread start.
//
// A caller must never depend on a job starting: it does the work itself and
// lets helpers take what is left (see the graph's task runner). That is what
// lets stop() drop jobs that have not started.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "tovaline/core/pool_shutdown.hpp"

namespace tovaline::core {

class HelperThreads {
public:
    using Clock = std::chrono::steady_clock;

    HelperThreads() = default;
    HelperThreads(const HelperThreads&) = delete;
    HelperThreads& operator=(const HelperThreads&) = delete;
    ~HelperThreads() { stop(); }

    // Starts `job` once `due` has come (callers post in the order of their due
    // times). Does nothing once stopped, or when no thread can be started (the
    // caller does the work itself).
    void post(std::function<void()> job, Clock::time_point due = {});

    // post() for a job of this pool that posts its successor as its last act
    // (a watch that looks again later): the thread running it keeps the time
    // of the new job once it returns, so no other thread is woken, which a
    // watch repeated every few microseconds would otherwise pay each time.
    // From any other thread it is post().
    void post_next(std::function<void()> job, Clock::time_point due);

    // Jobs that are running finish, jobs not yet started are dropped, and every
    // thread is joined, or, when some job is still running at `deadline`, left
    // to itself (see pool_shutdown.hpp): false then. Later posts do nothing.
    // Call it without any lock a job may need.
    bool stop(Clock::time_point deadline = Clock::now() + kExitGrace) noexcept;

private:
    void serve();
    void enqueue(std::function<void()> job, Clock::time_point due, bool wake);
    void wake_or_start();  // with mutex_ held

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::pair<Clock::time_point, std::function<void()>>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool timing_ = false;  // an idle thread waits for the first job's time
    PoolShutdown shutdown_;
};

}  // namespace tovaline::core
