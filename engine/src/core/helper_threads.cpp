#include "tovaline/core/helper_threads.hpp"

#include <system_error>

#include <pthread.h>

#include "tovaline/core/engine_thread.hpp"

namespace tovaline::core {

void HelperThreads::wake_or_start() {
    if (idle_ > 0) {
        wake_.notify_one();
        return;
    }
    try {
        threads_.push_back(start_engine_thread([this] { serve(); }));
        shutdown_.thread_started();
    } catch (const std::system_error&) {
        // No thread to be had: the job waits for a thread that goes idle, and
        // its caller, which never waits for it, does the work meanwhile.
    }
}

namespace {

// The pool whose job this thread is running, if any. Set only on helper
// threads, which run no fibers: a run that moves between threads never reads it
// across a switch (elsewhere it stays null).
thread_local const HelperThreads* serving = nullptr;

}  // namespace

void HelperThreads::post(std::function<void()> job, Clock::time_point due) { enqueue(std::move(job), due, true); }

void HelperThreads::post_next(std::function<void()> job, Clock::time_point due) {
    enqueue(std::move(job), due, serving != this);
}

void HelperThreads::enqueue(std::function<void()> job, Clock::time_point due, bool wake) {
    std::lock_guard lock(mutex_);
    if (shutdown_.stopped()) return;
    jobs_.emplace_back(due, std::move(job));
    // A thread keeping time for an earlier job starts this one after it.
    if (wake && !timing_) wake_or_start();
}

void HelperThreads::serve() {
    pthread_setname_np(pthread_self(), "tovaline-help");  // not the name of the thread that started it
    serving = this;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (shutdown_.stopped()) {
            shutdown_.thread_leaving();
            return;
        }
        if (jobs_.empty() || timing_) {
            ++idle_;
            wake_.wait(lock);
            --idle_;
            continue;
        }
        const Clock::time_point due = jobs_.front().first;
        if (Clock::now() < due) {
            timing_ = true;
            ++idle_;
            wake_.wait_until(lock, due);
            --idle_;
            timing_ = false;
            continue;
        }
        std::function<void()> job = std::move(jobs_.front().second);
        jobs_.pop_front();
        // Another thread keeps the time (or starts) the next job.
        if (!jobs_.empty()) wake_or_start();
        lock.unlock();
        job();
        job = nullptr;  // what the job holds is released outside the lock
        lock.lock();
    }
}

bool HelperThreads::stop(Clock::time_point deadline) noexcept {
    return shutdown_.stop_threads(mutex_, wake_, jobs_, threads_, deadline);
}

}  // namespace tovaline::core
