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
//     broken); the idle threads are woken; every thread is joined. Work that is
//     running finishes.
//
// A later stop finds nothing left to take out and returns.

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tovaline::core {

// The stopped mark of one pool, read and set with the pool's lock held.
class PoolShutdown {
public:
    // With the pool's lock held: true once the pool has begun to stop.
    bool stopped() const noexcept { return stopped_; }

    // Step 1 under `mutex`: marks the pool stopped and runs `take_out()`; then
    // step 2 without it: `finish(what take_out returned)`.
    template <class Mutex, class TakeOut, class Finish>
    void stop(Mutex& mutex, TakeOut take_out, Finish finish) {
        auto held = [&] {
            std::lock_guard lock(mutex);
            stopped_ = true;
            return take_out();
        }();
        finish(std::move(held));
    }

    // stop() for a pool that keeps its own queue of `jobs` and its own
    // `threads`, whose idle threads sleep on `wake`: the queue is dropped before
    // the threads are joined, so that a running job waiting for a dropped one
    // is told and can finish.
    template <class Jobs>
    void stop_threads(std::mutex& mutex, std::condition_variable& wake, Jobs& jobs,
                      std::vector<std::thread>& threads) noexcept {
        stop(
            mutex, [&] { return std::pair(std::exchange(jobs, {}), std::exchange(threads, {})); },
            [&](auto held) {
                held.first.clear();
                wake.notify_all();
                for (std::thread& thread : held.second) thread.join();
            });
    }

private:
    bool stopped_ = false;
};

}  // namespace tovaline::core
