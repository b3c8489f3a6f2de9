#include "tovaline/core/paced_pool.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <pthread.h>

#include "tovaline/core/engine_thread.hpp"

namespace tovaline::core {

PacedPool::PacedPool(Limits limits)
    : limits_(limits), stall_(limits.stall), slots_(limits.threads, limits.admission_wait) {}

bool PacedPool::add_thread(Clock::time_point now) {
    if (shutdown_.stopped()) return false;
    look(now);
    // Blocked threads make room for as many more.
    if (workers_.size() - blocked_ >= limits_.threads) return false;
    if (workers_.size() >= limits_.threads_max && !started_run_stuck()) return false;
    // It could only wait for a slot: the threads that hold them compute.
    if (!slots_.any_free()) return false;
    workers_.reserve(workers_.size() + 1);
    auto worker = std::make_unique<Worker>();
    Worker& made = *worker;
    try {
        made.thread = start_engine_thread([this, &made] { serve(made); });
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

void PacedPool::look(Clock::time_point now) {
    if (now - last_look_ < stall_ / 2) return;  // too soon to learn anything new
    last_look_ = now;
    // Code under the shared lock that does not hold it blocks, or waits for
    // its turn: only while nobody holds the lock or waits for it is it blocked.
    bool lock_in_use = shared_lock_busy();
    for (const std::unique_ptr<Worker>& worker : workers_) {
        if (lock_in_use) break;
        const void* handle = nullptr;
        lock_in_use = worker->running &&
                      worker->activity->doing(handle) == ThreadActivity::Doing::shared_lock_code &&
                      shared_lock_held_by(handle);
    }
    // Free only when free at two looks in a row, as a thread is blocked only then.
    shared_lock_in_use_ = lock_in_use || !shared_lock_free_at_last_look_;
    shared_lock_free_at_last_look_ = !lock_in_use;
    blocked_ = 0;
    for (const std::unique_ptr<Worker>& worker : workers_) {
        if (!worker->running) continue;
        const void* handle = nullptr;
        const ThreadActivity::Doing doing = worker->activity->doing(handle);
        const bool blocks = doing == ThreadActivity::Doing::blocks ||
                            (doing == ThreadActivity::Doing::shared_lock_code && !lock_in_use);
        // Twice in a row: a thread that merely hands the shared lock on, or
        // passes through a short wait, is not taken for blocked.
        worker->blocked = blocks && worker->blocked_at_last_look;
        worker->blocked_at_last_look = blocks;
        if (worker->blocked) ++blocked_;
    }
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

std::deque<Fiber*>::iterator PacedPool::own_ready(const Worker& self) {
    const auto end = ready_.begin() + static_cast<std::ptrdiff_t>(std::min(ready_.size(), kOwnLookahead));
    const auto found = std::find_if(ready_.begin(), end, [&](const Fiber* fiber) { return fiber->last_runner == &self; });
    return found != end ? found : ready_.end();
}

Fiber* PacedPool::take_ready(Worker& self, bool own_only) {
    if (const auto own = own_ready(self); own != ready_.end()) {
        Fiber* fiber = *own;
        ready_.erase(own);
        return fiber;
    }
    if (own_only || ready_.empty()) return nullptr;
    Fiber* fiber = ready_.front();
    ready_.pop_front();
    return fiber;
}

void PacedPool::begin_running(Worker& self) {
    ++running_;
    self.running = true;
    self.activity->hold_slot_of(&slots_);
    last_start_ = Clock::now();
}

void PacedPool::end_running(Worker& self) {
    --running_;
    self.running = false;
    if (self.blocked) --blocked_;
    self.blocked = false;
    self.blocked_at_last_look = false;
    self.activity->hold_slot_of(nullptr);
    drop_slot(self);
}

bool PacedPool::take_slot(Worker& self, std::unique_lock<std::mutex>& lock) {
    if (self.holds_slot || slots_.try_take()) return self.holds_slot = true;
    summoned_ = true;
    lock.unlock();
    self.holds_slot = slots_.take_until(Clock::now() + limits_.idle);
    lock.lock();
    return false;
}

void PacedPool::drop_slot(Worker& self) {
    if (std::exchange(self.holds_slot, false)) slots_.give();
}

void PacedPool::run_fiber(Worker& self, Fiber& fiber, std::unique_lock<std::mutex>& lock) {
    begin_running(self);
    fiber.last_runner = &self;
    // Another thread takes over the timing while work waits.
    if (has_work() && !standby_ && !summoned_) {
        summon(lock);
    } else {
        lock.unlock();
    }
    const bool finished = fiber.resume();
    lock.lock();
    end_running(self);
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
        // thread instead: it then holds the thread while it waits, but it runs,
        // outside the handler, so that it sees no exception being handled.
        lock.unlock();
        bool no_stack = false;
        try {
            made = std::make_unique<Fiber>(std::move(job), *this);
        } catch (const std::system_error&) {
            no_stack = true;
        }
        lock.lock();
        if (no_stack) {
            begin_running(self);
            lock.unlock();
            job();
            job = nullptr;  // what the job holds is released outside the lock
            lock.lock();
            end_running(self);
            return;
        }
    }
    Fiber& fiber = *made;
    fiber.home_index = fibers_.size();
    fibers_.push_back(std::move(made));
    run_fiber(self, fiber, lock);
}

void PacedPool::serve(Worker& self) {
    pthread_setname_np(pthread_self(), "tovaline-runs");  // not the name of the thread that started it
    std::unique_lock lock(mutex_);
    self.activity = &ThreadActivity::of_this_thread();
    bool just_finished = false;
    for (;;) {
        if (shutdown_.stopped()) {
            // Started runs finish, within the grace.
            summoned_ = false;  // this thread looks at the queue now
            if (!fibers_.empty() && Clock::now() < stop_deadline_) {
                if (!ready_.empty() && take_slot(self, lock)) {  // the slots are closed: never waits
                    run_fiber(self, *take_ready(self, false), lock);
                } else {
                    sleep(self, lock, stop_deadline_);
                }
                continue;
            }
            drop_slot(self);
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
        // A thread that waited for a slot for the work waiting runs it.
        if (self.holds_slot) just_finished = true;
        // Its own ready runs first, as soon as it is free: their memory is warm here.
        if (own_ready(self) != ready_.end()) {
            if (!take_slot(self, lock)) continue;
            run_fiber(self, *take_ready(self, true), lock);
            just_finished = true;
            continue;
        }
        if (!has_work() || (!just_finished && !others_stalled && standby_)) {
            drop_slot(self);
            if (!sleep(self, lock, now + limits_.idle) && !has_work() && !shutdown_.stopped()) {
                retire(self, lock);
                return;
            }
            just_finished = false;
            continue;
        }
        if (!just_finished && !others_stalled) {
            drop_slot(self);
            // Time the running threads: join them if they start nothing for a while.
            standby_ = true;
            // While the running ones wait for the shared lock or compute, look again a stall later.
            const Clock::time_point deadline = last_start_ + stall_;
            sleep(self, lock, deadline > now ? deadline : now + stall_);
            standby_ = false;
            continue;
        }
        if (!take_slot(self, lock)) continue;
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
        watcher_ = start_engine_thread([this] { watch(); });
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
        // Look again when the running ones may have stalled, or at the bound
        // with no started run waiting, when the oldest job that can be
        // refused has waited long enough.
        Clock::time_point next = now + kComputingStalls * stall_;
        if (workers_.size() >= limits_.threads_max && ready_.empty()) {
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

bool PacedPool::stop_and_join(Clock::time_point deadline) noexcept {
    return shutdown_.stop(
        mutex_,
        [this, deadline] {
            stop_deadline_ = deadline;
            // The runs under way finish without waiting for a slot.
            slots_.close();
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
            bool all_joined = true;
            // Blocked past the grace (in code that does not return): its thread
            // keeps the worker; the process is ending. Told apart under the
            // lock, which the thread takes to say it ended.
            for (std::unique_ptr<Worker>& worker : workers) {
                if (!worker->ended) {
                    worker->thread.detach();
                    (void)worker.release();
                    all_joined = false;
                }
            }
            lock.unlock();
            if (ended) ended->thread.join();
            for (std::unique_ptr<Worker>& worker : workers) {
                if (worker) worker->thread.join();
            }
            return all_joined;
        });
}

}  // namespace tovaline::core
