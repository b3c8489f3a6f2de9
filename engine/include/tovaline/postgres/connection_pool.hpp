#pragma once
// A fixed pool of connections, all opened at construction. An operation leases
// one connection for its whole duration. When it fails because the server went
// away (restart, terminated session, pooler timeout, network loss), the
// connection is replaced, the replacement counted, and the operation run once
// more on the new connection, told that it is a retry so it can avoid applying
// anything twice.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tovaline/postgres/connection.hpp"

namespace tovaline::postgres {

class ConnectionPool {
public:
    // Opens `size` connections (at least one) or throws std::runtime_error
    // (connection failures, messages without the password) or
    // std::invalid_argument (a size of zero).
    ConnectionPool(std::string conn_str, std::size_t size, std::string what,
                   std::chrono::milliseconds lease_timeout = std::chrono::seconds(60));
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    std::size_t size() const noexcept { return slots_.size(); }
    std::uint64_t reconnect_count() const noexcept { return reconnects_.load(std::memory_order_relaxed); }

    // Runs op(Connection&, bool retry) on a leased connection, as described above.
    template <class Op>
    auto run(Op&& op) -> decltype(op(std::declval<Connection&>(), false)) {
        Lease lease(*this);
        if (lease.connection().broken()) replace(lease.slot());
        try {
            return op(lease.connection(), false);
        } catch (...) {
            if (!lease.connection().broken()) throw;
        }
        replace(lease.slot());
        return op(lease.connection(), true);
    }

private:
    class Lease {
    public:
        explicit Lease(ConnectionPool& pool);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        std::size_t slot() const noexcept { return slot_; }
        Connection& connection() const noexcept { return *pool_.slots_[slot_]; }

    private:
        ConnectionPool& pool_;
        std::size_t slot_;
    };

    // Replaces the connection in a leased slot (only the lease holder touches it).
    void replace(std::size_t slot);

    std::string conn_str_;
    std::string what_;
    std::chrono::milliseconds lease_timeout_;
    std::vector<std::unique_ptr<Connection>> slots_;
    std::mutex mutex_;
    std::condition_variable released_;
    std::vector<std::size_t> free_;
    std::atomic<std::uint64_t> reconnects_{0};
};

}  // namespace tovaline::postgres
