#include "tovaline/postgres/connection_pool.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "tovaline/core/blocking_region.hpp"
#include "tovaline/core/cancel_token.hpp"
#include "tovaline/core/deadline.hpp"
#include "tovaline/core/run_cancellation.hpp"
#include "tovaline/core/wait_probe.hpp"

namespace tovaline::postgres {

namespace {

// Waits on `released` until `ready()`, for at most `wait`, woken by `cancel`;
// a caller who may be interrupted (Ctrl-C on the interpreter's main thread)
// is looked at between slices of the wait, without the lock: its probe may
// cancel `cancel`.
template <class Lock, class Ready>
bool wait_hearing(std::condition_variable_any& released, Lock& lock, core::CancelToken& cancel,
                  std::chrono::milliseconds wait, Ready ready) {
    const core::WaitProbe* probe = core::WaitProbe::current();
    if (probe == nullptr) return released.wait_for(lock, cancel.stop_token(), wait, ready);
    const auto until = core::deadline_after(wait);
    for (;;) {
        const auto left = until - std::chrono::steady_clock::now();
        if (released.wait_for(lock, cancel.stop_token(),
                              std::min<std::chrono::steady_clock::duration>(left, core::kWaitProbeInterval), ready)) {
            return true;
        }
        if (cancel.is_cancelled() || std::chrono::steady_clock::now() >= until) return false;
        lock.unlock();
        probe->run();
        lock.lock();
    }
}

}  // namespace

ConnectionPool::ConnectionPool(std::string conn_str, std::size_t size, std::string what, Setup setup,
                               std::chrono::milliseconds lease_timeout, std::chrono::milliseconds reconnect_window)
    : conn_str_(std::move(conn_str)), what_(std::move(what)), setup_(std::move(setup)), lease_timeout_(lease_timeout),
      reconnect_window_(reconnect_window) {
    if (size == 0) throw std::invalid_argument(what_ + ": pool_size must be at least 1");
    slots_.reserve(size);
    for (std::size_t i = 0; i < size; ++i) slots_.push_back(connect());
    all_free();
}

ConnectionPool::~ConnectionPool() = default;

std::unique_ptr<Connection> ConnectionPool::connect(std::optional<std::chrono::steady_clock::time_point> by) const {
    return std::make_unique<Connection>(conn_str_, what_, setup_ ? setup_() : std::nullopt, by);
}

void ConnectionPool::all_free() {
    free_.clear();
    for (std::size_t i = slots_.size(); i-- > 0;) free_.push_back(i);  // slot 0 is leased first
}

ConnectionPool::Lease::Lease(ConnectionPool& pool, std::chrono::milliseconds wait) : pool_(pool) {
    {
        std::lock_guard lock(pool_.mutex_);
        if (!pool_.free_.empty()) {
            slot_ = pool_.free_.back();
            pool_.free_.pop_back();
            return;
        }
    }
    // Every connection is busy: a run thread waiting here gives its compute
    // slot back meanwhile, and takes one again once the pool's lock is let go.
    const core::BlockingRegion waiting;
    // A run cancelled while every connection is busy stops waiting at once.
    const std::shared_ptr<core::CancelToken>& cancel = core::RunCancellationScope::current();
    const auto free = [this] { return !pool_.free_.empty(); };
    std::unique_lock lock(pool_.mutex_);
    const bool leased = cancel ? wait_hearing(pool_.released_, lock, *cancel, wait, free)
                               : pool_.released_.wait_for(lock, wait, free);
    if (!leased) {
        if (cancel && cancel->is_cancelled()) {
            throw std::runtime_error(pool_.what_ + ": run cancelled while waiting for a free connection");
        }
        throw std::runtime_error(pool_.what_ + ": timed out waiting for a free connection (pool_size " +
                                 std::to_string(pool_.slots_.size()) + ")");
    }
    slot_ = pool_.free_.back();
    pool_.free_.pop_back();
}

ConnectionPool::Lease::~Lease() {
    {
        std::lock_guard lock(pool_.mutex_);
        pool_.free_.push_back(slot_);
    }
    pool_.released_.notify_one();
}

bool ConnectionPool::window_spent(std::chrono::steady_clock::time_point since) const {
    return std::chrono::steady_clock::now() - since >= reconnect_window_;
}

void ConnectionPool::replace(std::size_t slot, std::chrono::steady_clock::time_point since) {
    // Connect first: until a new connection is made the slot keeps its broken
    // one, which the next lease finds broken and replaces.
    const std::shared_ptr<core::CancelToken>& cancel = core::RunCancellationScope::current();
    std::chrono::steady_clock::duration delay = kFirstReconnectDelay;
    const auto window_end = since + reconnect_window_;
    for (;;) {
        try {
            slots_[slot] = connect(window_end);
            reconnects_.fetch_add(1, std::memory_order_relaxed);
            return;
        } catch (const Stopped&) {
            throw;
        } catch (const std::runtime_error& error) {
            // The message is already free of the password.
            const auto left = window_end - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                throw std::runtime_error(std::string(error.what()) + " (still unreachable after retrying for " +
                                         std::to_string(reconnect_window_.count()) + " ms)");
            }
            const auto wait = std::min(delay, left);
            if (!cancel) {
                std::this_thread::sleep_for(wait);
            } else if (cancel->wait_for(wait)) {
                throw std::runtime_error(what_ + ": run cancelled while waiting for the database to come back");
            }
            delay = std::min<std::chrono::steady_clock::duration>(delay * 2, kLongestReconnectDelay);
        }
    }
}

}  // namespace tovaline::postgres
