#pragma once
// The engine's cache of node results: opted-in nodes whose input was seen
// before replay the result instead of running. Bounded by an entry count with
// least-recently-used eviction; safe to use from any thread. The counters are
// read without the lock, so several of them need not form one snapshot.

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tovaline/graph/node_result.hpp"
#include "tovaline/core/fork_safe_mutex.hpp"

namespace tovaline::graph {

class NodeCache {
public:
    // The result stored under `key`, counted as a hit (and made most recent), or
    // nothing, counted as a miss.
    std::optional<NodeResult> find(const std::string& key);
    // Stores (or replaces) a result, evicting the least recently used entries
    // beyond the bound.
    void insert(const std::string& key, NodeResult result);
    // Drops the given entries if they are still there (not counted as evictions).
    // A run's cleanup calls it, so it never throws: in a forked child, a cache
    // the parent's threads were changing at the fork is left as it is.
    void erase(const std::vector<std::string>& keys) noexcept;
    // Drops every entry; the counters keep counting.
    void clear();
    // 0: unbounded. Lowering the bound evicts at once.
    void set_max_entries(std::uint64_t max_entries);

    std::uint64_t size() const noexcept { return size_.load(); }
    std::uint64_t hit_count() const noexcept { return hits_.load(); }
    std::uint64_t miss_count() const noexcept { return misses_.load(); }
    std::uint64_t eviction_count() const noexcept { return evictions_.load(); }
    std::uint64_t max_entries() const noexcept { return max_entries_.load(); }

private:
    using Entry = std::pair<std::string, NodeResult>;
    void evict_beyond_bound();  // with mutex_ held
    void recount();             // with mutex_ held

    mutable core::ForkSafeMutex<std::mutex> mutex_{"the node cache"};
    std::list<Entry> entries_;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
    std::atomic<std::uint64_t> size_{0}, hits_{0}, misses_{0}, evictions_{0}, max_entries_{0};
};

}  // namespace tovaline::graph
