#pragma once
// How a pool of the runtime's threads stops: at process exit, before the
// interpreter its work may call into is gone. Every pool stops the same way:
//
//  1. Under the pool's lock it is marked stopped, so that work posted later is
//     refused, and what it still holds is taken out of it: the threads and the
//     work no thread has started.
//  2. Without that lock, since a job that is finishing, or one being destroyed,
//     may need it (or another lock): the work not started is dropped, unrun, so
//     that whoever waits for it learns it never will run (a promise it held is
//     broken); the idle threads are woken; every thread is joined once it has
//     left. Work that is running finishes, until the exit's deadline: a thread
//     still busy then (Python code that ignores the stop: a node that sleeps)
//     is left to itself, never waited for, and the pool must outlive it.
//
// A later stop finds nothing left to take out and returns.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tovaline::core {

// How long the exit waits, in all, for the engine's threads that run Python
// code (a run's, a helper's, a tool's or blocking call's) to finish what they
// are doing once their runs are cancelled: one deadline for every pool and for
// the engine calls in flight, measured from the start of the exit.
inline constexpr std::chrono::seconds kExitGrace{10};

// The stopped mark of one pool and the count of its threads, read and set
// with the pool's lock held.
class PoolShutdown {
public:
    using Clock = std::chrono::steady_clock;

    // With the pool's lock held: true once the pool has begun to stop.
    bool stopped() const noexcept { return stopped_; }

    // With the pool's lock held: a thread of the pool has started, or leaves
    // it for good (its last act under the lock).
    void thread_started() noexcept { ++threads_; }
    void thread_leaving() noexcept {
        if (--threads_ == 0) left_.notify_all();
    }

    // Step 1 under `mutex`: marks the pool stopped and runs `take_out()`; then
    // step 2 without it: `finish(what take_out returned)`.
    template <class Mutex, class TakeOut, class Finish>
    auto stop(Mutex& mutex, TakeOut take_out, Finish finish) {
        auto held = [&] {
            std::lock_guard lock(mutex);
            stopped_ = true;
            return take_out();
        }();
        return finish(std::move(held));
    }

    // The end of step 2 for the pool's `threads`, taken out in step 1: waits
    // until every thread of the pool has left or `deadline` has passed, then
    // joins them all, or, when some are still busy, detaches them all (the
    // ones that left end by themselves). True when they were joined.
    bool join_by(std::mutex& mutex, std::vector<std::thread>& threads, Clock::time_point deadline) noexcept {
        bool all_left = false;
        {
            std::unique_lock lock(mutex);
            all_left = left_.wait_until(lock, deadline, [this] { return threads_ == 0; });
        }
        for (std::thread& thread : threads) {
            if (all_left) {
                thread.join();
            } else {
                thread.detach();
            }
        }
        return all_left;
    }

    // stop() for a pool that keeps its own queue of `jobs` and its own
    // `threads`, whose idle threads sleep on `wake`: the queue is dropped before
    // the threads are joined, so that a running job waiting for a dropped one
    // is told and can finish. False when threads were left busy.
    template <class Jobs>
    bool stop_threads(std::mutex& mutex, std::condition_variable& wake, Jobs& jobs, std::vector<std::thread>& threads,
                      Clock::time_point deadline) noexcept {
        return stop(
            mutex, [&] { return std::pair(std::exchange(jobs, {}), std::exchange(threads, {})); },
            [&](auto held) {
                held.first.clear();
                wake.notify_all();
                return join_by(mutex, held.second, deadline);
            });
    }

private:
    bool stopped_ = false;
    std::size_t threads_ = 0;  // started and not yet left
    std::condition_variable left_;  // threads_ reached 0
};

}  // namespace tovaline::core
