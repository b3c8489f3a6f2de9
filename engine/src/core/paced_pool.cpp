#include "tovaline/core/paced_pool.hpp"

#include <atomic>
#include <system_error>

#include <pthread.h>

namespace tovaline::core {

namespace {

std::atomic<SharedLockProbe> shared_lock_probe{nullptr};

}  // namespace

void set_shared_lock_probe(SharedLockProbe probe) noexcept { shared_lock_probe.store(probe); }

bool shared_lock_busy() noexcept {
    const SharedLockProbe probe = shared_lock_probe.load(std::memory_order_relaxed);
    return probe != nullptr && probe();
}

void PacedPool::add_thread() {
    if (threads_.size() >= max_threads_) return;
    try {
        threads_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
        // No thread to be had: the jobs wait for the threads there are.
    }
}

void PacedPool::post(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
    // Wake an idle thread to run it (nothing runs, or what runs has stalled)
    // or to time the running ones (unless one already does); start a thread
    // when none is idle.
    if (!stalled(Clock::now()) && standby_) return;
    if (idle_ > 0) {
        lock.unlock();
        wake_.notify_one();
    } else {
        add_thread();
    }
}

void PacedPool::serve() {
    pthread_setname_np(pthread_self(), "tovaline-runs");  // not the name of the thread that started it
    std::unique_lock lock(mutex_);
    bool just_finished = false;
    for (;;) {
        if (stopping_) return;
        const Clock::time_point now = Clock::now();
        if (jobs_.empty() || (!just_finished && !stalled(now) && standby_)) {
            ++idle_;
            wake_.wait(lock);
            --idle_;
            just_finished = false;
            continue;
        }
        if (!just_finished && !stalled(now)) {
            // Time the running threads: join them if they start nothing for a while.
            standby_ = true;
            ++idle_;
            // While the running ones wait for the shared lock, look again a stall later.
            const Clock::time_point deadline = last_start_ + stall_;
            wake_.wait_until(lock, deadline > now ? deadline : now + stall_);
            --idle_;
            standby_ = false;
            continue;
        }
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        ++running_;
        last_start_ = now;
        // Another thread takes over the timing while jobs wait.
        if (!jobs_.empty() && !standby_) {
            if (idle_ > 0) {
                wake_.notify_one();
            } else {
                add_thread();
            }
        }
        lock.unlock();
        job();
        job = nullptr;  // what the job holds is released outside the lock
        lock.lock();
        --running_;
        just_finished = true;
    }
}

void PacedPool::stop_and_join() noexcept {
    std::vector<std::thread> threads;
    std::deque<std::function<void()>> dropped;  // released outside the lock: a job may hold what needs another lock
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(jobs_);
        threads.swap(threads_);
    }
    dropped.clear();
    wake_.notify_all();
    for (auto& thread : threads) thread.join();
}

}  // namespace tovaline::core
