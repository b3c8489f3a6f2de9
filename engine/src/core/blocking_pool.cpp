#include "tovaline/core/blocking_pool.hpp"

#include <algorithm>

#include <pthread.h>

#include "tovaline/core/engine_thread.hpp"

namespace tovaline::core {

void BlockingPool::enqueue(std::unique_ptr<Work> work) {
    std::unique_lock lock(mutex_);
    if (shutdown_.stopped()) throw std::runtime_error("the engine's threads have stopped: the interpreter is exiting");
    queue_.push_back(std::move(work));
    if (idle_ > queue_.size() - 1) {
        // An idle thread takes it (one per job queued beyond those already woken).
        lock.unlock();
        wake_.notify_one();
        return;
    }
    if (threads_.size() < max_threads_) {
        try {
            threads_.push_back(start_engine_thread([this] { serve(); }));
            shutdown_.thread_started();
        } catch (const std::system_error&) {
            // No thread to be had: the job waits for the threads there are.
            if (threads_.empty()) {
                queue_.pop_back();
                throw;
            }
        }
    }
}

void BlockingPool::serve() {
    pthread_setname_np(pthread_self(), "tovaline-block");
    std::unique_lock lock(mutex_);
    for (;;) {
        if (shutdown_.stopped()) {
            shutdown_.thread_leaving();
            return;
        }
        if (queue_.empty()) {
            ++idle_;
            bool woken = true;
            if (idle_limit_ == kKeepThreads) {
                wake_.wait(lock);
            } else {
                woken = wake_.wait_for(lock, idle_limit_) == std::cv_status::no_timeout;
            }
            --idle_;
            if (!woken && queue_.empty() && !shutdown_.stopped()) {
                retire(lock);
                return;
            }
            continue;
        }
        std::unique_ptr<Work> work = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        work->run();
        work.reset();  // what the job holds is released outside the lock
        lock.lock();
    }
}

void BlockingPool::retire(std::unique_lock<std::mutex>& lock) {
    const auto mine = std::ranges::find_if(threads_, [](const std::thread& thread) {
        return thread.get_id() == std::this_thread::get_id();
    });
    // A thread cannot join itself: the one that ended before it is joined
    // here, and this one by the next to end, or at stop.
    std::thread before = std::exchange(ended_, std::move(*mine));
    threads_.erase(mine);
    shutdown_.thread_leaving();
    lock.unlock();
    if (before.joinable()) before.join();
}

std::size_t BlockingPool::threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

bool BlockingPool::stop_and_join(Clock::time_point deadline) noexcept {
    // The queue stays: what it holds may need the interpreter to be released.
    return shutdown_.stop(mutex_,
                          [this] {
                              std::vector<std::thread> threads = std::exchange(threads_, {});
                              if (ended_.joinable()) threads.push_back(std::move(ended_));
                              return threads;
                          },
                          [this, deadline](std::vector<std::thread> threads) {
                              wake_.notify_all();
                              return shutdown_.join_by(mutex_, threads, deadline);
                          });
}

bool BlockingPool::stop_join_and_drop(Clock::time_point deadline) noexcept {
    const bool joined = stop_and_join(deadline);
    std::deque<std::unique_ptr<Work>> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(queue_);
    }
    return joined;
}

}  // namespace tovaline::core
