#pragma once
// Threads that help a caller with work it has split up (the tasks of a graph
// step): a job posted here starts at once on an idle thread, or on a new one
// when none is idle, so jobs never queue behind each other. Threads stay for
// later jobs until stop(): a step pays a wake-up, not a thread start.
//
// A caller must never depend on a job starting: it does the work itself and
// lets helpers take what is left (see the graph's task runner). That is what
// lets stop() drop jobs that have not started.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tovaline::core {

class HelperThreads {
public:
    HelperThreads() = default;
    HelperThreads(const HelperThreads&) = delete;
    HelperThreads& operator=(const HelperThreads&) = delete;
    ~HelperThreads() { stop(); }

    // Starts `job` on an idle thread, or a new one. Does nothing once stopped,
    // or when no thread can be started (the caller does the work itself).
    void post(std::function<void()> job);

    // Jobs that are running finish, jobs not yet started are dropped, and every
    // thread is joined. Later posts do nothing. Call it without any lock a job
    // may need.
    void stop() noexcept;

    // Threads started so far (they stay until stop()).
    std::size_t size() const;

private:
    void serve();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace tovaline::core
