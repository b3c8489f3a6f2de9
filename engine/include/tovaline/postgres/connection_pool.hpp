#pragma once
// A fixed pool of connections, all opened at construction. An operation leases
// one connection for its whole duration. When it fails because the server went
// away (restart, terminated session, pooler timeout, network loss), the
// connection is replaced, the replacement counted, and the operation run again
// on the new connection, told that it is a retry so it can avoid applying
// anything twice. A server that is still down (a restart takes a moment) is
// tried again with growing waits for up to the reconnect window, counted from
// the first failure; the waits end early when the calling run is cancelled.
// Each attempt connects without blocking, hearing the run's stop, and ends
// with the window. A connection that a run's stop ended is replaced too, but
// its operation fails with the stop instead of running again.
//
// In the child of a fork() every connection made before it is dead (see
// Connection), and the pool refuses to be used: its claim keeper and its
// leaseholders stayed in the parent. A child makes a store of its own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tovaline/postgres/connection.hpp"
#include "tovaline/core/fork_safe_mutex.hpp"

namespace tovaline::postgres {

class ConnectionPool {
public:
    // How long an operation keeps trying to reach a server that went away, and
    // the waits between attempts (doubling from the first to the longest).
    static constexpr std::chrono::milliseconds kReconnectWindow{15000};
    static constexpr std::chrono::milliseconds kFirstReconnectDelay{25};
    static constexpr std::chrono::milliseconds kLongestReconnectDelay{1000};

    // Opens `size` connections (at least one) or throws std::runtime_error
    // (connection failures, messages without the password) or
    // std::invalid_argument (a size of zero). `setup` gives the statement that
    // runs on every connection the pool opens, replacements included (see
    // Connection), asked anew for each.
    using Setup = std::function<std::optional<Statement>()>;
    ConnectionPool(std::string conn_str, std::size_t size, std::string what, Setup setup = {},
                   std::chrono::milliseconds lease_timeout = std::chrono::seconds(60),
                   std::chrono::milliseconds reconnect_window = kReconnectWindow);
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    std::size_t size() const noexcept { return slots_.size(); }
    std::uint64_t reconnect_count() const noexcept { return reconnects_.load(std::memory_order_relaxed); }

    // Runs op(Connection&, bool retry) on a leased connection, as described
    // above. An error that leaves the connection working is the caller's at once.
    template <class Op>
    auto run(Op&& op) -> decltype(op(std::declval<Connection&>(), false)) {
        Lease lease(*this, lease_timeout_);
        return run_on(lease, op);
    }
    // Runs op(Connection&) once, on a free connection not known to be broken,
    // and fails at once otherwise: no wait for a connection, no reconnect, no
    // second try. For work that has somewhere else to go (a claim's end,
    // which the claim keeper then takes over).
    template <class Op>
    auto run_once_if_free(Op&& op) -> decltype(op(std::declval<Connection&>())) {
        Lease lease(*this, std::chrono::milliseconds::zero());
        if (lease.connection().broken()) {
            throw std::runtime_error(what_ + ": no working connection free; the work is left to another");
        }
        return op(lease.connection());
    }

private:
    class Lease {
    public:
        Lease(ConnectionPool& pool, std::chrono::milliseconds wait);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        std::size_t slot() const noexcept { return slot_; }
        Connection& connection() const noexcept { return *pool_.slots_[slot_]; }

    private:
        ConnectionPool& pool_;
        std::size_t slot_;
    };

    template <class Op>
    auto run_on(Lease& lease, Op& op) -> decltype(op(std::declval<Connection&>(), false)) {
        std::optional<std::chrono::steady_clock::time_point> first_failure;
        for (bool retry = false;; retry = true) {
            if (lease.connection().broken()) {
                if (!first_failure) first_failure = std::chrono::steady_clock::now();
                replace(lease.slot(), *first_failure);
            }
            try {
                return op(lease.connection(), retry);
            } catch (const Stopped&) {
                throw;
            } catch (...) {
                if (!lease.connection().broken()) throw;
                // A server that takes every new connection down again is not
                // coming back: its error ends the operation once the window is spent.
                if (first_failure && window_spent(*first_failure)) throw;
            }
        }
    }

    // Replaces the connection in a leased slot (only the lease holder touches
    // it), trying until the reconnect window counted from `since` is spent.
    void replace(std::size_t slot, std::chrono::steady_clock::time_point since);
    // A new connection, made by `by` when given.
    std::unique_ptr<Connection> connect(std::optional<std::chrono::steady_clock::time_point> by = std::nullopt) const;
    // Under mutex_ (or while no other thread can see the pool).
    void all_free();
    bool window_spent(std::chrono::steady_clock::time_point since) const;

    std::string conn_str_;
    std::string what_;
    Setup setup_;
    std::chrono::milliseconds lease_timeout_;
    std::chrono::milliseconds reconnect_window_;
    std::vector<std::unique_ptr<Connection>> slots_;
    core::ForkSafeMutex<std::mutex> mutex_{"a PostgreSQL store", core::InForkedChild::refuse};
    std::condition_variable_any released_;  // waits that a cancelled run ends
    std::vector<std::size_t> free_;
    std::atomic<std::uint64_t> reconnects_{0};
};

}  // namespace tovaline::postgres
