#include "tovaline/core/paced_pool.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <pthread.h>

namespace tovaline::core {

PacedPool::PacedPool(Limits limits) : limits_(limits), stall_(limits.stall) {}

bool PacedPool::add_thread(Clock::time_point now) {
    if (shutdown_.stopped() || workers_.size() >= limits_.threads_max) return false;
    // Past the threads that run for any reason, only blocked ones make room for more.
    if (workers_.size() >= limits_.threads && !running_threads_blocked(now)) return false;
    workers_.reserve(workers_.size() + 1);
    auto worker = std::make_unique<Worker>();
    Worker& made = *worker;
    try {
        made.thread = std::thread([this, &made] { serve(made); });
    } catch (const std::system_error&) {
        // No thread to be had: the jobs wait for the threads there are.
        return false;
    }
    workers_.push_back(std::move(worker));
    most_threads_ = std::max(most_threads_, workers_.size());
    return true;
}

void PacedPool::enqueue(std::function<void()> run, std::function<void(std::exception_ptr)> refuse) {
    std::unique_lock lock(mutex_);
    if (shutdown_.stopped()) return;
    jobs_.push_back(Job{std::move(run), std::move(refuse), Clock::now()});
    jobs_waiting_.store(true, std::memory_order_relaxed);
    call_for_work(lock, nullptr);
}

void PacedPool::ready(Fiber& fiber) noexcept {
    std::unique_lock lock(mutex_);
    if (abandoned_) return;  // left at stop: never resumed
    ready_.push_back(&fiber);
    // The thread that ran it last, if it is idle: its memory is warm there. A
    // thread that ended is in no list, so the pointer is only compared.
    const auto last = std::ranges::find(idle_, fiber.last_runner);
    call_for_work(lock, last != idle_.end() ? *last : nullptr);
}

void PacedPool::call_for_work(std::unique_lock<std::mutex>& lock, Worker* preferred) {
    // A thread already called will look at the queues; a burst calls one, not
    // a thread per job. The thread timing the running ones takes the work once
    // they stall.
    if (summoned_ || (standby_ && !stalled(Clock::now()))) {
        lock.unlock();
        return;
    }
    summon(lock, preferred);
}

bool PacedPool::running_threads_computing(Clock::time_point now) {
    const Clock::duration window = now - last_look_;
    if (window < stall_ / 2) return computing_;  // too soon to learn anything new
    bool computing = false;
    for (const std::unique_ptr<Worker>& worker : workers_) {
        if (!worker->running) continue;
        timespec used{};
        if (clock_gettime(worker->cpu_clock, &used) != 0) continue;
        const std::chrono::nanoseconds cpu = std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
        // A job started since the last look is judged at the next one.
        if (!worker->seen || cpu - worker->cpu_seen >= window / 2) computing = true;
        worker->cpu_seen = cpu;
        worker->seen = true;
    }
    last_look_ = now;
    computing_ = computing;
    return computing;
}

void PacedPool::summon(std::unique_lock<std::mutex>& lock, Worker* preferred) {
    if (!idle_.empty()) {
        summoned_ = true;
        Worker* idle = preferred != nullptr ? preferred : idle_.back();
        idle->wake.notify_one();
        lock.unlock();
        return;
    }
    summoned_ = add_thread(Clock::now());
    // Work waits that no thread takes now: the watcher adds one once the
    // running ones block, or refuses what waited too long at the bound.
    if (!summoned_) start_watcher();
    lock.unlock();
}

std::unique_ptr<Fiber> PacedPool::unlist(Fiber& fiber) {
    std::unique_ptr<Fiber> found = std::move(fibers_[fiber.home_index]);
    if (fiber.home_index + 1 != fibers_.size()) {
        fibers_[fiber.home_index] = std::move(fibers_.back());
        fibers_[fiber.home_index]->home_index = fiber.home_index;
    }
    fibers_.pop_back();
    return found;
}

bool PacedPool::sleep(Worker& self, std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
    idle_.push_back(&self);
    const bool woken = self.wake.wait_until(lock, deadline) == std::cv_status::no_timeout;
    std::erase(idle_, &self);
    return woken;
}

Fiber* PacedPool::take_ready(Worker& self, bool own_only) {
    const std::size_t look = std::min(ready_.size(), kOwnLookahead);
    for (std::size_t i = 0; i < look; ++i) {
        Fiber* fiber = ready_[i];
        if (fiber->last_runner == &self) {
            ready_.erase(ready_.begin() + static_cast<std::ptrdiff_t>(i));
            return fiber;
        }
    }
    if (own_only || ready_.empty()) return nullptr;
    Fiber* fiber = ready_.front();
    ready_.pop_front();
    return fiber;
}

void PacedPool::run_fiber(Worker& self, Fiber& fiber, std::unique_lock<std::mutex>& lock) {
    ++running_;
    self.running = true;
    self.seen = false;
    last_start_ = Clock::now();
    fiber.last_runner = &self;
    // Another thread takes over the timing while work waits.
    if (has_work() && !standby_ && !summoned_) {
        summon(lock);
    } else {
        lock.unlock();
    }
    const bool finished = fiber.resume();
    lock.lock();
    --running_;
    self.running = false;
    if (!finished || abandoned_) return;
    std::unique_ptr<Fiber> done = unlist(fiber);
    if (shutdown_.stopped() && fibers_.empty()) {
        // The last started run has finished: the threads waiting for it at stop end.
        for (const std::unique_ptr<Worker>& worker : workers_) worker->wake.notify_one();
    }
    if (self.spare.size() < kSpareFibers) {
        self.spare.push_back(std::move(done));
        return;
    }
    // Released outside the lock: a fiber's stack goes back to the cache.
    lock.unlock();
    done.reset();
    lock.lock();
}

void PacedPool::start_job(Worker& self, std::unique_lock<std::mutex>& lock) {
    std::function<void()> job = std::move(jobs_.front().run);
    jobs_.pop_front();
    jobs_waiting_.store(!jobs_.empty(), std::memory_order_relaxed);
    std::unique_ptr<Fiber> made;
    if (!self.spare.empty()) {
        // A kept fiber takes the job without a system call: the lock stays held.
        made = std::move(self.spare.back());
        self.spare.pop_back();
        made->restart(std::move(job));
    } else {
        // A stack is reserved without the lock. A job that cannot have one
        // (the process's address space or mappings are used up) runs on this
        // thread instead: it then holds the thread while it waits, but it runs.
        lock.unlock();
        try {
            made = std::make_unique<Fiber>(std::move(job), *this);
        } catch (const std::system_error&) {
            lock.lock();
            ++running_;
            self.running = true;
            self.seen = false;
            last_start_ = Clock::now();
            lock.unlock();
            job();
            job = nullptr;  // what the job holds is released outside the lock
            lock.lock();
            --running_;
            self.running = false;
            return;
        }
        lock.lock();
    }
    Fiber& fiber = *made;
    fiber.home_index = fibers_.size();
    fibers_.push_back(std::move(made));
    run_fiber(self, fiber, lock);
}

void PacedPool::serve(Worker& self) {
    pthread_setname_np(pthread_self(), "tovaline-runs");  // not the name of the thread that started it
    pthread_getcpuclockid(pthread_self(), &self.cpu_clock);
    std::unique_lock lock(mutex_);
    bool just_finished = false;
    for (;;) {
        if (shutdown_.stopped()) {
            // Started runs finish, within the grace.
            summoned_ = false;  // this thread looks at the queue now
            if (!fibers_.empty() && Clock::now() < stop_deadline_) {
                if (Fiber* fiber = take_ready(self, false)) {
                    run_fiber(self, *fiber, lock);
                } else {
                    sleep(self, lock, stop_deadline_);
                }
                continue;
            }
            self.ended = true;
            left_.notify_all();
            return;
        }
        summoned_ = false;  // this thread looks at the queues now
        const Clock::time_point now = Clock::now();
        const bool others_stalled = stalled(now);
        // A thread that finished a job goes on with the next only if the
        // others running have stalled: otherwise one of them takes it, and
        // the pool shrinks back to the threads the work needs.
        if (just_finished && running_ > 0 && !others_stalled) just_finished = false;
        // Its own ready runs first, as soon as it is free: their memory is warm here.
        if (Fiber* own = take_ready(self, true)) {
            run_fiber(self, *own, lock);
            just_finished = true;
            continue;
        }
        if (!has_work() || (!just_finished && !others_stalled && standby_)) {
            if (!sleep(self, lock, now + limits_.idle) && !has_work() && !shutdown_.stopped()) {
                retire(self, lock);
                return;
            }
            just_finished = false;
            continue;
        }
        if (!just_finished && !others_stalled) {
            // Time the running threads: join them if they start nothing for a while.
            standby_ = true;
            // While the running ones wait for the shared lock or compute, look again a stall later.
            const Clock::time_point deadline = last_start_ + stall_;
            sleep(self, lock, deadline > now ? deadline : now + stall_);
            standby_ = false;
            continue;
        }
        if (Fiber* fiber = take_ready(self, false)) {
            run_fiber(self, *fiber, lock);
        } else {
            start_job(self, lock);
        }
        just_finished = true;
    }
}

void PacedPool::retire(Worker& self, std::unique_lock<std::mutex>& lock) {
    summoned_ = false;  // it looked, and found nothing to do
    const auto mine = std::ranges::find_if(workers_, [&](const auto& worker) { return worker.get() == &self; });
    std::unique_ptr<Worker> owned = std::move(*mine);
    workers_.erase(mine);
    // A thread cannot join itself: the one that ended before it is joined
    // here, and this one by the next to end, or at stop.
    std::unique_ptr<Worker> before = std::exchange(ended_, std::move(owned));
    std::vector<std::unique_ptr<Fiber>> spare = std::exchange(self.spare, {});
    lock.unlock();
    spare.clear();
    if (before) before->thread.join();
}

void PacedPool::start_watcher() {
    if (watching_ || shutdown_.stopped()) return;
    // A watcher that ended has left every lock behind: joining it is quick.
    if (watcher_.joinable()) watcher_.join();
    try {
        watcher_ = std::thread([this] { watch(); });
        watching_ = true;
    } catch (const std::system_error&) {
        // No thread: the work waits for the threads there are.
    }
}

void PacedPool::watch() {
    pthread_setname_np(pthread_self(), "tovaline-watch");
    std::unique_lock lock(mutex_);
    while (!shutdown_.stopped() && has_work() && idle_.empty() && !summoned_) {
        const Clock::time_point now = Clock::now();
        refuse_stale_jobs(lock, now);
        if (stalled(now) && add_thread(now)) {
            summoned_ = true;
            break;
        }
        // Look again when the running ones may have blocked, or at the bound,
        // when the oldest job that can be refused has waited long enough.
        Clock::time_point next = now + kComputingStalls * stall_;
        if (workers_.size() >= limits_.threads_max) {
            next = now + limits_.admission_wait;
            for (const Job& job : jobs_) {
                if (job.refuse) next = std::min(next, job.posted + limits_.admission_wait);
            }
        }
        watcher_wake_.wait_until(lock, next);
    }
    watching_ = false;
}

void PacedPool::refuse_stale_jobs(std::unique_lock<std::mutex>& lock, Clock::time_point now) {
    if (workers_.size() < limits_.threads_max || !idle_.empty()) return;
    std::vector<Job> refused;
    for (auto job = jobs_.begin(); job != jobs_.end();) {
        if (job->refuse && now - job->posted >= limits_.admission_wait) {
            refused.push_back(std::move(*job));
            job = jobs_.erase(job);
        } else {
            ++job;
        }
    }
    if (refused.empty()) return;
    jobs_waiting_.store(!jobs_.empty(), std::memory_order_relaxed);
    lock.unlock();
    const auto error = std::make_exception_ptr(std::runtime_error(
        "no run thread is free: all " + std::to_string(limits_.threads_max) +
        " run threads are blocked in code that waits (a node or tool that blocks, or waits for another run); "
        "the run was not started"));
    for (Job& job : refused) job.refuse(error);
    refused.clear();  // what the jobs hold is released outside the lock
    lock.lock();
}

std::size_t PacedPool::threads() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::ranges::count_if(workers_, [](const auto& worker) { return !worker->ended; }));
}

std::size_t PacedPool::most_threads() const {
    std::lock_guard lock(mutex_);
    return most_threads_;
}

void PacedPool::stop_and_join() noexcept {
    shutdown_.stop(
        mutex_,
        [this] {
            stop_deadline_ = Clock::now() + kStopGrace;
            for (const std::unique_ptr<Worker>& worker : workers_) worker->wake.notify_one();
            watcher_wake_.notify_all();
            return std::pair(std::exchange(jobs_, {}), std::exchange(watcher_, {}));
        },
        [this](auto held) {
            held.first.clear();
            jobs_waiting_.store(false, std::memory_order_relaxed);  // the jobs were dropped
            if (held.second.joinable()) held.second.join();
            std::unique_lock lock(mutex_);
            // Runs started or suspended finish within the grace; a thread still
            // blocked in one after it is left to itself, never waited for.
            left_.wait_until(lock, stop_deadline_, [this] {
                return std::ranges::all_of(workers_, [](const auto& worker) { return worker->ended; });
            });
            std::vector<std::unique_ptr<Worker>> workers = std::exchange(workers_, {});
            std::unique_ptr<Worker> ended = std::move(ended_);
            // Runs that never woke within the grace: their stacks may still be
            // reached by what they wait for, so nothing of them is freed.
            abandoned_ = true;
            for (std::unique_ptr<Fiber>& held_fiber : fibers_) (void)held_fiber.release();
            fibers_.clear();
            ready_.clear();
            // Blocked past the grace (in code that does not return): its thread
            // keeps the worker; the process is ending. Told apart under the
            // lock, which the thread takes to say it ended.
            for (std::unique_ptr<Worker>& worker : workers) {
                if (!worker->ended) {
                    worker->thread.detach();
                    (void)worker.release();
                }
            }
            lock.unlock();
            if (ended) ended->thread.join();
            for (std::unique_ptr<Worker>& worker : workers) {
                if (worker) worker->thread.join();
            }
        });
}

}  // namespace tovaline::core
