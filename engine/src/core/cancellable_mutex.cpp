#include "tovaline/core/cancellable_mutex.hpp"

#include <optional>
#include <stop_token>

#include "tovaline/core/run_cancellation.hpp"

namespace tovaline::core {

namespace {

// Wakes the waiters of one lock when the run's token is cancelled.
struct WakeOnStop {
    std::mutex* waiters_mutex;
    FiberCondition* released;
    void operator()() const noexcept {
        std::lock_guard lock(*waiters_mutex);
        released->notify_all();
    }
};

}  // namespace

void CancellableMutex::lock() {
    if (held_.try_lock()) return;
    const std::shared_ptr<CancelToken>& cancel = RunCancellationScope::current();
    // Made before the waiters' mutex is taken: a token cancelled already runs
    // the callback here, and it takes that mutex.
    std::optional<std::stop_callback<WakeOnStop>> wake_on_stop;
    if (cancel) wake_on_stop.emplace(cancel->stop_token(), WakeOnStop{&waiters_mutex_, &released_});
    std::unique_lock waiters(waiters_mutex_);
    // Tried under the waiters' mutex: an unlock between a failed try and the
    // wait notifies only after the wait has begun, so it is not missed.
    bool taken = false;
    released_.wait(waiters, [&] {
        taken = held_.try_lock();
        return taken || (cancel && cancel->is_cancelled());
    });
    if (!taken) throw std::runtime_error(stopped_);
}

void CancellableMutex::unlock() {
    held_.unlock();
    std::lock_guard waiters(waiters_mutex_);
    released_.notify_all();
}

}  // namespace tovaline::core
