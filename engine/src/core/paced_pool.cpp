#include "tovaline/core/paced_pool.hpp"

#include <system_error>

#include <pthread.h>

namespace tovaline::core {

bool PacedPool::add_thread() {
    if (threads_.size() >= max_threads_) return false;
    try {
        threads_.emplace_back([this] { serve(); });
        return true;
    } catch (const std::system_error&) {
        // No thread to be had: the jobs wait for the threads there are.
        return false;
    }
}

void PacedPool::post(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    if (shutdown_.stopped()) return;
    jobs_.push_back(std::move(job));
    jobs_waiting_.store(true, std::memory_order_relaxed);
    // A thread already called will look at the queue; a burst of posts calls
    // one, not a thread per job.
    if (summoned_) return;
    // Wake an idle thread to run it (nothing runs, or what runs has stalled)
    // or to time the running ones (unless one already does); start a thread
    // when none is idle.
    if (standby_ && !stalled(Clock::now())) return;
    summon(lock);
}

bool PacedPool::running_threads_computing(Clock::time_point now) {
    const Clock::duration window = now - last_look_;
    if (window < stall_ / 2) return computing_;  // too soon to learn anything new
    bool computing = false;
    for (Worker* worker : workers_) {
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

void PacedPool::summon(std::unique_lock<std::mutex>& lock) {
    if (!idle_.empty()) {
        summoned_ = true;
        Worker* idle = idle_.back();
        idle->wake.notify_one();
        lock.unlock();
        return;
    }
    summoned_ = add_thread();
    lock.unlock();
}

void PacedPool::Worker::ready(Fiber& fiber) noexcept {
    std::lock_guard lock(pool.mutex_);
    if (gone) return;  // abandoned at stop: never resumed
    ready_fibers.push_back(&fiber);
    wake.notify_one();
}

void PacedPool::Worker::list(std::unique_ptr<Fiber> fiber) {
    fiber->home_index = fibers.size();
    fibers.push_back(std::move(fiber));
}

std::unique_ptr<Fiber> PacedPool::Worker::unlist(Fiber& fiber) {
    std::unique_ptr<Fiber> found = std::move(fibers[fiber.home_index]);
    if (fiber.home_index + 1 != fibers.size()) {
        fibers[fiber.home_index] = std::move(fibers.back());
        fibers[fiber.home_index]->home_index = fiber.home_index;
    }
    fibers.pop_back();
    return found;
}

void PacedPool::sleep(Worker& self, std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
    idle_.push_back(&self);
    if (deadline == Clock::time_point::max()) {
        self.wake.wait(lock);
    } else {
        self.wake.wait_until(lock, deadline);
    }
    std::erase(idle_, &self);
}

void PacedPool::run_fiber(Worker& self, Fiber& fiber, std::unique_lock<std::mutex>& lock) {
    ++running_;
    self.running = true;
    self.seen = false;
    last_start_ = Clock::now();
    // Another thread takes over the timing while jobs wait.
    if (!jobs_.empty() && !standby_ && !summoned_) {
        summon(lock);
    } else {
        lock.unlock();
    }
    const bool finished = fiber.resume();
    std::unique_ptr<Fiber> done;
    lock.lock();
    --running_;
    self.running = false;
    if (finished) {
        done = self.unlist(fiber);
        if (self.spare.size() < kSpareFibers) {
            self.spare.push_back(std::move(done));
        } else {
            // Released outside the lock: a fiber's stack goes back to the cache.
            lock.unlock();
            done.reset();
            lock.lock();
        }
    }
}

void PacedPool::run_without_fiber(Worker& self, std::function<void()>& job, std::unique_lock<std::mutex>& lock) {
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
}

void PacedPool::serve() {
    pthread_setname_np(pthread_self(), "tovaline-runs");  // not the name of the thread that started it
    auto owned = std::make_unique<Worker>(*this);
    Worker& self = *owned;
    pthread_getcpuclockid(pthread_self(), &self.cpu_clock);
    std::unique_lock lock(mutex_);
    workers_.push_back(&self);
    bool just_finished = false;
    for (;;) {
        // A thread resumes its own runs first: nobody else can.
        if (!self.ready_fibers.empty()) {
            Fiber* fiber = self.ready_fibers.front();
            self.ready_fibers.pop_front();
            run_fiber(self, *fiber, lock);
            just_finished = true;
            continue;
        }
        if (shutdown_.stopped()) {
            if (!self.fibers.empty() && Clock::now() < stop_deadline_) {
                sleep(self, lock, stop_deadline_);
                continue;
            }
            std::erase(workers_, &self);
            if (!self.fibers.empty()) {
                // Runs that never woke within the grace: their stacks may still
                // be reached by what they wait for, so nothing of them is freed.
                self.gone = true;
                self.spare.clear();
                for (std::unique_ptr<Fiber>& held : self.fibers) (void)held.release();
                (void)owned.release();
            }
            return;
        }
        summoned_ = false;  // this thread looks at the queue now
        const Clock::time_point now = Clock::now();
        const bool others_stalled = stalled(now);
        // A thread that finished a job goes on with the next only if the
        // others running have stalled: otherwise one of them takes it, and
        // the pool shrinks back to the threads the work needs.
        if (just_finished && running_ > 0 && !others_stalled) just_finished = false;
        if (jobs_.empty() || (!just_finished && !others_stalled && standby_)) {
            sleep(self, lock, Clock::time_point::max());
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
        std::function<void()> job = std::move(jobs_.front());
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
                made = std::make_unique<Fiber>(std::move(job), self);
            } catch (const std::system_error&) {
                run_without_fiber(self, job, lock);
                just_finished = true;
                continue;
            }
            lock.lock();
        }
        Fiber& fiber = *made;
        self.list(std::move(made));
        run_fiber(self, fiber, lock);
        just_finished = true;
    }
}

void PacedPool::stop_and_join() noexcept {
    shutdown_.stop(
        mutex_,
        [this] {
            stop_deadline_ = Clock::now() + kStopGrace;
            for (Worker* worker : workers_) worker->wake.notify_one();
            return std::pair(std::exchange(jobs_, {}), std::exchange(threads_, {}));
        },
        [this](auto held) {
            held.first.clear();
            jobs_waiting_.store(false, std::memory_order_relaxed);  // the jobs were dropped
            for (std::thread& thread : held.second) thread.join();
        });
}

}  // namespace tovaline::core
