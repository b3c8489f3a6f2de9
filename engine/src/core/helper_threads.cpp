#include "tovaline/core/helper_threads.hpp"

#include <system_error>

namespace tovaline::core {

void HelperThreads::post(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    if (stopping_) return;
    // Idle threads outnumber the jobs already waiting for one: one of them takes it.
    if (idle_ > jobs_.size()) {
        jobs_.push_back(std::move(job));
        lock.unlock();
        wake_.notify_one();
        return;
    }
    jobs_.push_back(std::move(job));
    try {
        threads_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
        // No thread to be had: the job waits for a thread that goes idle, and
        // its caller, which never waits for it, does the work meanwhile.
    }
}

void HelperThreads::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (jobs_.empty()) {
            ++idle_;
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            --idle_;
        }
        if (stopping_) return;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // what the job holds is released outside the lock
        lock.lock();
    }
}

void HelperThreads::stop() noexcept {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        jobs_.clear();
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& thread : threads) thread.join();
}

std::size_t HelperThreads::size() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

}  // namespace tovaline::core
