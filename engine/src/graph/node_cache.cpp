// Node result cache: a list in recency order plus an index into it.
#include "tovaline/graph/node_cache.hpp"

namespace tovaline::graph {

// A hit moves its entry to the front as most recently used; hits and misses are counted under the
// same lock as the lookup.
std::optional<NodeResult> NodeCache::find(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto found = index_.find(key);
    if (found == index_.end()) {
        ++misses_;
        return std::nullopt;
    }
    // splice relinks the list node without copying it, so the iterator stored in index_ stays
    // valid.
    entries_.splice(entries_.begin(), entries_, found->second);
    ++hits_;
    // The caller receives its own copy of the stored result, built while the lock is still held.
    return found->second->second;
}

void NodeCache::insert(const std::string& key, NodeResult result) {
    std::lock_guard lock(mutex_);
    auto found = index_.find(key);
    // Re-inserting an existing key replaces the result and refreshes its recency; the entry count
    // is unchanged, so nothing is evicted.
    if (found != index_.end()) {
        found->second->second = std::move(result);
        entries_.splice(entries_.begin(), entries_, found->second);
        return;
    }
    entries_.emplace_front(key, std::move(result));
    index_.emplace(key, entries_.begin());
    evict_beyond_bound();
    recount();
}

void NodeCache::erase(const std::vector<std::string>& keys) noexcept {
    // This is noexcept: if the lock is not obtained, the keys stay cached and nothing is thrown.
    const auto lock = mutex_.lock_unless_refused();
    if (!lock) return;
    for (const auto& key : keys) {
        auto found = index_.find(key);
        if (found == index_.end()) continue;
        entries_.erase(found->second);
        index_.erase(found);
    }
    recount();
}

void NodeCache::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    index_.clear();
    recount();
}

void NodeCache::set_max_entries(std::uint64_t max_entries) {
    std::lock_guard lock(mutex_);
    max_entries_ = max_entries;
    evict_beyond_bound();
    recount();
}

// Evicts from the back, the least recently used end, until the bound holds; a bound of 0 means
// unbounded. With a bound of 2 and 3 entries, one is evicted.
void NodeCache::evict_beyond_bound() {
    const std::uint64_t bound = max_entries_.load();
    while (bound != 0 && entries_.size() > bound) {
        index_.erase(entries_.back().first);
        entries_.pop_back();
        ++evictions_;
    }
}

// size_ mirrors entries_.size() and is refreshed after every change that can alter the count.
void NodeCache::recount() { size_ = entries_.size(); }

}  // namespace tovaline::graph
