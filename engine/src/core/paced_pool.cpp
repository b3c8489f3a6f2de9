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
    if (idle_ > 0) {
        summoned_ = true;
        lock.unlock();
        wake_.notify_one();
        return;
    }
    summoned_ = add_thread();
    lock.unlock();
}

void PacedPool::serve() {
    pthread_setname_np(pthread_self(), "tovaline-runs");  // not the name of the thread that started it
    Worker self;
    pthread_getcpuclockid(pthread_self(), &self.cpu_clock);
    std::unique_lock lock(mutex_);
    workers_.push_back(&self);
    bool just_finished = false;
    for (;;) {
        if (shutdown_.stopped()) {
            std::erase(workers_, &self);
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
            ++idle_;
            wake_.wait(lock);
            --idle_;
            just_finished = false;
            continue;
        }
        if (!just_finished && !others_stalled) {
            // Time the running threads: join them if they start nothing for a while.
            standby_ = true;
            ++idle_;
            // While the running ones wait for the shared lock or compute, look again a stall later.
            const Clock::time_point deadline = last_start_ + stall_;
            wake_.wait_until(lock, deadline > now ? deadline : now + stall_);
            --idle_;
            standby_ = false;
            continue;
        }
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        jobs_waiting_.store(!jobs_.empty(), std::memory_order_relaxed);
        ++running_;
        self.running = true;
        self.seen = false;
        last_start_ = now;
        // Another thread takes over the timing while jobs wait.
        if (!jobs_.empty() && !standby_ && !summoned_) {
            summon(lock);
        } else {
            lock.unlock();
        }
        job();
        job = nullptr;  // what the job holds is released outside the lock
        lock.lock();
        --running_;
        self.running = false;
        just_finished = true;
    }
}

void PacedPool::stop_and_join() noexcept {
    shutdown_.stop_threads(mutex_, wake_, jobs_, threads_);
    jobs_waiting_.store(false, std::memory_order_relaxed);  // the jobs were dropped
}

}  // namespace tovaline::core
