#pragma once
// Counts jobs that reached a point (finished, began to wait) and lets a test
// wait for a number of them, bounded: a failure ends the test, not the run.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tovaline::core::testing {

class JobCount {
public:
    void add() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    bool wait_for(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return count_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

}  // namespace tovaline::core::testing
