#pragma once
// A pool of threads for graph runs, each run on a fiber of its own
// (fiber.hpp). A run that waits (for a model, a timer, a tool on another
// thread) suspends its fiber, and the thread goes on with another run: the
// threads are few, the waiting runs as many as memory allows.
//
// Ready runs are the pool's, not a thread's: the pool keeps one queue of
// suspended fibers that are ready again, and any free thread resumes any of
// them, its own (the ones it ran last) first. A run whose thread is blocked
// (a Python node that sleeps, code that waits for another run) therefore
// holds up only itself.
//
// The rule for threads: a thread blocked in code that has said it blocks
// (blocking_region.hpp) does not count, and the pool keeps at most `threads`
// threads that do count, up to `threads_max` in all, at every moment: a
// thread computes only while it holds one of `threads` compute slots
// (compute_slots.hpp), which it gives back inside a region that blocks and
// takes again, or waits for, on leaving it. The pool adds a thread only when
// work waits that no free thread takes and the running threads have started
// or resumed nothing for a stall (all of them blocked), or for many stalls
// (some of them working): short runs then go back to back on one thread
// instead of handing the shared lock (the interpreter lock, for runs of Python
// nodes) from thread to thread after every call, and none is added while
// someone waits for that lock. A thread counts as blocked once two looks in a
// row, a stall apart, found it so.
//
// A run already started that is ready again always gets a thread: when every
// thread is blocked at `threads_max` (the runs they run may be waiting for
// this one), a thread is added past the bound for it.
//
// A thread that finishes or suspends a run takes the next at once unless the
// others keep up without it: the pool shrinks back to the threads the work
// needs, and a thread idle for `idle` ends. When every thread is busy at
// `threads_max`, a job that can be refused and finds no thread within
// `admission_wait` is refused (its refusal is called with the error).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "tovaline/core/blocking_region.hpp"
#include "tovaline/core/compute_slots.hpp"
#include "tovaline/core/fiber.hpp"
#include "tovaline/core/pool_shutdown.hpp"
#include "tovaline/core/shared_lock_probe.hpp"

namespace tovaline::core {

// A job that can be told it will never run: it has refuse(std::exception_ptr).
template <class Job>
concept RefusableJob = requires(Job& job, std::exception_ptr error) { job.refuse(error); };

class PacedPool final : public FiberHome {
public:
    struct Limits {
        std::size_t threads;                // threads that are not blocked, at most
        std::size_t threads_max;            // threads in all (past it only for started runs, see the top)
        std::chrono::microseconds stall;    // how long the running threads may go without starting a job
        std::chrono::milliseconds idle{std::chrono::seconds(10)};            // an idle thread ends after this
        std::chrono::milliseconds admission_wait{std::chrono::seconds(5)};   // see the top of the file
    };

    explicit PacedPool(Limits limits);
    // `max_threads` threads at most, for any reason.
    PacedPool(std::size_t max_threads, std::chrono::microseconds stall)
        : PacedPool(Limits{.threads = max_threads, .threads_max = max_threads, .stall = stall}) {}
    PacedPool(const PacedPool&) = delete;
    PacedPool& operator=(const PacedPool&) = delete;
    ~PacedPool() { stop_and_join(); }

    // Queues `job`, which will run on a fiber. Does nothing once stopped.
    void post(std::function<void()> job) { enqueue(std::move(job), nullptr); }

    // The same for a job that can only be moved (one holding a completion
    // handler); one with refuse() may be refused (see the top of the file).
    template <class Job>
        requires(!std::is_copy_constructible_v<Job> || RefusableJob<Job>)
    void post(Job job) {
        auto box = std::make_shared<Job>(std::move(job));
        std::function<void(std::exception_ptr)> refuse;
        if constexpr (RefusableJob<Job>) refuse = [box](std::exception_ptr error) { box->refuse(std::move(error)); };
        enqueue([box] { (*box)(); }, std::move(refuse));
    }

    // Jobs that are running or suspended finish (until `deadline`), jobs not
    // yet started are dropped, and every thread that has ended is joined.
    // Later posts do nothing. A run still suspended at the deadline is
    // abandoned (its fiber and stack left as they are, never resumed), and a
    // thread still blocked in one is left to itself: false then, and the pool
    // must outlive it.
    bool stop_and_join(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() +
                                                                         kExitGrace) noexcept;

    // Whether jobs are queued that no thread has started yet. Read without
    // the pool's lock: every run finishing asks, and a hint is all it needs.
    bool has_waiting_jobs() const noexcept { return jobs_waiting_.load(std::memory_order_relaxed); }

    // Threads serving now, and the most there have been at once.
    std::size_t threads() const;
    std::size_t most_threads() const;

    // As ComputeSlots::waits_past_bound(), for the pool's slots.
    std::size_t slot_waits_past_bound() const noexcept { return slots_.waits_past_bound(); }

    // FiberHome: a fiber of this pool is ready again.
    void ready(Fiber& fiber) noexcept override;

private:
    using Clock = std::chrono::steady_clock;

    struct Job {
        std::function<void()> run;
        std::function<void(std::exception_ptr)> refuse;  // null: never refused
        Clock::time_point posted;
    };

    // A thread of the pool: whether it runs a job, whether it blocks in it,
    // its finished fibers kept for the next jobs.
    struct Worker {
        std::thread thread;
        ThreadActivity* activity = nullptr;  // the thread's, set by it before it takes work
        bool running = false;
        bool holds_slot = false;  // a compute slot, taken for the work it runs or is about to run
        bool blocked_at_last_look = false;  // in the job it runs now
        bool blocked = false;               // at the last two looks: counted in blocked_
        bool ended = false;  // has left serve() for good
        std::condition_variable wake;  // with mutex_
        // Finished fibers (their stacks, their locals' room): only this worker's thread touches them.
        std::vector<std::unique_ptr<Fiber>> spare;
    };

    // Finished fibers a worker keeps: enough for runs that end and start one
    // after another, few enough that a burst's stacks go back to the cache.
    static constexpr std::size_t kSpareFibers = 2;
    // How far into the ready queue a free thread looks for a fiber it ran last.
    static constexpr std::size_t kOwnLookahead = 8;

    void enqueue(std::function<void()> run, std::function<void(std::exception_ptr)> refuse);
    void serve(Worker& self);
    // With mutex_ held: the first fiber in ready_ that `self` ran last, within
    // kOwnLookahead; ready_.end() if none.
    std::deque<Fiber*>::iterator own_ready(const Worker& self);
    // With `lock` held: the next ready fiber for `self`, its own first if `own_only`; null if none.
    Fiber* take_ready(Worker& self, bool own_only);
    // With `lock` held: runs `fiber` on the calling worker until it suspends
    // or finishes, and forgets it once finished.
    void run_fiber(Worker& self, Fiber& fiber, std::unique_lock<std::mutex>& lock);
    // With `lock` held: starts the first queued job on a fiber.
    void start_job(Worker& self, std::unique_lock<std::mutex>& lock);
    // With mutex_ held: `self` begins, or has ended, running a job; it holds a
    // compute slot from the first (see take_slot) and gives it back at the second.
    void begin_running(Worker& self);
    void end_running(Worker& self);
    // With `lock` held, on `self`, before it runs work it found: whether it
    // holds a compute slot for it. When none is free and other threads wait
    // for one, it waits too, without the lock, as the thread called for the
    // work (no other is called meanwhile), and returns false: the queues may
    // have changed, and it looks again, keeping the slot it may have taken.
    bool take_slot(Worker& self, std::unique_lock<std::mutex>& lock);
    // With mutex_ held: a slot `self` took for work it no longer runs goes back.
    void drop_slot(Worker& self);
    // With `lock` held: waits on the worker's own wake-up, counted idle, until
    // `deadline`; false when the deadline passed.
    bool sleep(Worker& self, std::unique_lock<std::mutex>& lock, Clock::time_point deadline);
    // With `lock` held, on a worker idle for `idle`: ends its thread; returns
    // with `lock` released.
    void retire(Worker& self, std::unique_lock<std::mutex>& lock);
    // With mutex_ held: takes a finished fiber out of fibers_.
    std::unique_ptr<Fiber> unlist(Fiber& fiber);

    bool has_work() const { return !ready_.empty() || !jobs_.empty(); }

    // With mutex_ held. The running jobs have stalled when nobody waits for the
    // shared lock and none has started for a stall while all of their threads
    // are blocked, or for kComputingStalls stalls while some work and none
    // holds the shared lock: they may hold it while they compute or collect
    // garbage, and a thread added beside them could not run, yet work that
    // computes without it still gains threads (up to `threads`), later.
    static constexpr int kComputingStalls = 20;
    bool stalled(Clock::time_point now) {
        if (running_ == 0) return true;
        const Clock::duration quiet = now - last_start_;
        if (quiet < stall_ || shared_lock_busy()) return false;
        look(now);
        return blocked_ == running_ || (quiet >= kComputingStalls * stall_ && !shared_lock_in_use_);
    }
    // With mutex_ held: counts the running threads that block (blocked_), and
    // learns whether one holds the shared lock, at most once per half a stall.
    void look(Clock::time_point now);
    // With mutex_ held: whether a run already started waits that only a thread
    // past `threads_max` can take: every thread blocks.
    bool started_run_stuck() const { return !ready_.empty() && idle_.empty() && blocked_ == workers_.size(); }
    // With mutex_ held: has an idle thread, or a new one, look at the queues
    // (`preferred` if it is idle). Returns with `lock` released.
    void summon(std::unique_lock<std::mutex>& lock, Worker* preferred = nullptr);
    // With mutex_ held: whether work is waiting that only a new thread could take.
    void call_for_work(std::unique_lock<std::mutex>& lock, Worker* preferred);
    bool add_thread(Clock::time_point now);  // with mutex_ held; false when no thread could be added
    // The watcher: while work waits that no thread can take, it adds a thread
    // once the running ones block, and refuses jobs that found none within the
    // admission wait at the pool's bound.
    void watch();
    void start_watcher();  // with mutex_ held
    void refuse_stale_jobs(std::unique_lock<std::mutex>& lock, Clock::time_point now);

    const Limits limits_;
    const std::chrono::microseconds stall_;
    ComputeSlots slots_;
    mutable std::mutex mutex_;  // guards what follows
    std::deque<Job> jobs_;
    std::atomic<bool> jobs_waiting_{false};  // !jobs_.empty(), set with mutex_ held
    std::deque<Fiber*> ready_;               // suspended fibers ready to run again
    // Started, not finished; each fiber's home_index is its place here.
    std::vector<std::unique_ptr<Fiber>> fibers_;
    std::vector<std::unique_ptr<Worker>> workers_;  // every thread serving
    std::unique_ptr<Worker> ended_;  // the last worker whose thread ended on its own, to be joined
    std::vector<Worker*> idle_;       // the workers asleep in sleep()
    std::size_t running_ = 0;
    std::size_t most_threads_ = 0;
    bool standby_ = false;   // an idle thread is timing the running ones
    bool summoned_ = false;  // a thread was woken or started and has not looked at the queue yet
    Clock::time_point last_start_{};
    Clock::time_point last_look_{};
    std::size_t blocked_ = 0;  // running threads that block, as the looks found
    bool shared_lock_in_use_ = false;  // held by a running thread, or waited for, at one of the last two looks
    bool shared_lock_free_at_last_look_ = true;
    std::thread watcher_;
    bool watching_ = false;  // the watcher runs
    std::condition_variable watcher_wake_;
    std::condition_variable left_;  // a worker has left serve() at stop
    Clock::time_point stop_deadline_ = Clock::time_point::max();  // set by stop_and_join
    bool abandoned_ = false;  // the grace has passed: what is still running or suspended is left alone
    PoolShutdown shutdown_;
};

}  // namespace tovaline::core
