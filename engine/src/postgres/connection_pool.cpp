#include "tovaline/postgres/connection_pool.hpp"

#include <stdexcept>

namespace tovaline::postgres {

ConnectionPool::ConnectionPool(std::string conn_str, std::size_t size, std::string what,
                               std::chrono::milliseconds lease_timeout)
    : conn_str_(std::move(conn_str)), what_(std::move(what)), lease_timeout_(lease_timeout) {
    if (size == 0) throw std::invalid_argument(what_ + ": pool_size must be at least 1");
    slots_.reserve(size);
    free_.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        slots_.push_back(std::make_unique<Connection>(conn_str_, what_));
        free_.push_back(size - 1 - i);  // slot 0 is leased first
    }
}

ConnectionPool::~ConnectionPool() = default;

ConnectionPool::Lease::Lease(ConnectionPool& pool) : pool_(pool) {
    std::unique_lock lock(pool_.mutex_);
    if (!pool_.released_.wait_for(lock, pool_.lease_timeout_, [this] { return !pool_.free_.empty(); })) {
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

void ConnectionPool::replace(std::size_t slot) {
    // Connect first: when the server is still away the slot keeps its broken
    // connection (replaced on a later lease) and the error goes to the caller.
    auto fresh = std::make_unique<Connection>(conn_str_, what_);
    slots_[slot] = std::move(fresh);
    reconnects_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace tovaline::postgres
