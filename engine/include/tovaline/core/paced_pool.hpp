#pragma once
// A pool of threads for graph runs, each run on a fiber of its own
// (fiber.hpp). A run that waits (for a model, a timer, a tool on another
// thread) suspends its fiber, and the thread goes on with another run: the
// threads are few, the waiting runs as many as memory allows.
//
// The pool adds a running thread only when the ones running have not started
// or resumed anything for a while and are not waiting for the shared lock
// (graph runs whose nodes are Python code hold the interpreter lock), that is
// when they block on something else or have computed for much longer. Short
// runs then go back to back on one thread instead of handing the lock from
// thread to thread after every call.
//
// A thread that finishes or suspends a run takes the next at once unless the
// others keep up without it: the pool shrinks back to the threads the work
// needs. A run stays on the thread that started it; a thread resumes its own
// ready runs before it starts new ones. Threads start on first need and stay
// until stop_and_join().

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <thread>
#include <vector>

#include <time.h>

#include "tovaline/core/fiber.hpp"
#include "tovaline/core/pool_shutdown.hpp"
#include "tovaline/core/shared_lock_probe.hpp"

namespace tovaline::core {

class PacedPool {
public:
    // `stall`: how long the running threads may go without starting a job
    // before another thread joins them.
    PacedPool(std::size_t max_threads, std::chrono::microseconds stall) : max_threads_(max_threads), stall_(stall) {}
    PacedPool(const PacedPool&) = delete;
    PacedPool& operator=(const PacedPool&) = delete;
    ~PacedPool() { stop_and_join(); }

    // Queues `job`, which will run on a fiber. Does nothing once stopped.
    void post(std::function<void()> job);

    // The same for a job that can only be moved (one holding a completion handler).
    template <class Job>
        requires(!std::is_copy_constructible_v<Job>)
    void post(Job job) {
        auto box = std::make_shared<Job>(std::move(job));
        post(std::function<void()>([box] { (*box)(); }));
    }

    // Jobs that are running or suspended finish (for at most kStopGrace), jobs
    // not yet started are dropped, and every thread is joined. Later posts do
    // nothing. A run still suspended after the grace is abandoned: its fiber
    // and stack are left as they are, never resumed.
    void stop_and_join() noexcept;

    static constexpr std::chrono::seconds kStopGrace{10};

    // Whether jobs are queued that no thread has started yet. Read without
    // the pool's lock: every run finishing asks, and a hint is all it needs.
    bool has_waiting_jobs() const noexcept { return jobs_waiting_.load(std::memory_order_relaxed); }

private:
    using Clock = std::chrono::steady_clock;

    // A thread of the pool: whether it runs a job, the processor time it had
    // used when the pool last looked, and its runs. It is the home of its
    // fibers: their wake-ups land in its ready queue.
    struct Worker final : FiberHome {
        explicit Worker(PacedPool& owner) : pool(owner) {}
        void ready(Fiber& fiber) noexcept override;

        PacedPool& pool;
        clockid_t cpu_clock{};
        bool running = false;
        bool seen = false;  // cpu_seen is of the current job
        std::chrono::nanoseconds cpu_seen{};
        std::condition_variable wake;                                  // with mutex_
        std::deque<Fiber*> ready_fibers;  // under mutex_
        // Under mutex_: started, not finished; each fiber's home_index is its place here.
        std::vector<std::unique_ptr<Fiber>> fibers;
        // Finished fibers kept for the next jobs (their stacks, their locals'
        // room): only this worker's thread touches them.
        std::vector<std::unique_ptr<Fiber>> spare;
        bool gone = false;  // under mutex_: left at stop with runs still suspended

        // With mutex_ held.
        void list(std::unique_ptr<Fiber> fiber);
        std::unique_ptr<Fiber> unlist(Fiber& fiber);
    };

    // Finished fibers a worker keeps: enough for runs that end and start one
    // after another, few enough that a burst's stacks go back to the cache.
    static constexpr std::size_t kSpareFibers = 2;

    void serve();
    // With `lock` held: runs `fiber` on the calling worker until it suspends
    // or finishes, and forgets it once finished.
    void run_fiber(Worker& self, Fiber& fiber, std::unique_lock<std::mutex>& lock);
    // With `lock` released: runs `job` on this thread, counted as running, and
    // returns with `lock` held.
    void run_without_fiber(Worker& self, std::function<void()>& job, std::unique_lock<std::mutex>& lock);
    // With `lock` held: waits on the worker's own wake-up, counted idle, until `deadline` (max: no limit).
    void sleep(Worker& self, std::unique_lock<std::mutex>& lock, Clock::time_point deadline);

    // With mutex_ held. The running jobs have stalled when nobody waits for the
    // shared lock and none has started for a stall, or for kComputingStalls
    // stalls if the threads running them used the processor for most of the
    // time since the pool last looked: they may hold the shared lock while they
    // compute or collect garbage, and a thread added beside them could not run,
    // yet work that computes without it still gains threads, later.
    static constexpr int kComputingStalls = 20;
    bool stalled(Clock::time_point now) {
        if (running_ == 0) return true;
        const Clock::duration quiet = now - last_start_;
        if (quiet < stall_ || shared_lock_busy()) return false;
        return quiet >= kComputingStalls * stall_ || !running_threads_computing(now);
    }
    bool running_threads_computing(Clock::time_point now);
    // With mutex_ held: has an idle thread, or a new one, look at the queue.
    // Returns with `lock` released.
    void summon(std::unique_lock<std::mutex>& lock);
    bool add_thread();  // with mutex_ held; false when no thread could be added

    const std::size_t max_threads_;
    const std::chrono::microseconds stall_;
    std::mutex mutex_;  // guards what follows
    std::deque<std::function<void()>> jobs_;
    std::atomic<bool> jobs_waiting_{false};  // !jobs_.empty(), set with mutex_ held
    std::vector<std::thread> threads_;
    std::vector<Worker*> idle_;  // the workers asleep in sleep()
    std::size_t running_ = 0;
    bool standby_ = false;   // an idle thread is timing the running ones
    bool summoned_ = false;  // a thread was woken or started and has not looked at the queue yet
    Clock::time_point last_start_{};
    std::vector<Worker*> workers_;
    Clock::time_point last_look_{};
    bool computing_ = false;  // what the last look found
    Clock::time_point stop_deadline_ = Clock::time_point::max();  // set by stop_and_join
    PoolShutdown shutdown_;
};

}  // namespace tovaline::core
