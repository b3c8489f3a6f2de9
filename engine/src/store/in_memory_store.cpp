/*
 * Keeps store items in memory in a map from namespace to that namespace's items, guarded by a
 * shared mutex: put and delete_item lock it exclusively, reads share it. size_ counts items across
 * all namespaces and changes only when an item is created or erased. A namespace left empty is
 * removed. search and list_namespaces walk the namespace map from the prefix's lower bound,
 * relying on its order to keep namespaces that share a prefix together.
 */
#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>

#include "tovaline/store/store.hpp"

namespace tovaline::store {
namespace {

std::int64_t now_epoch_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool starts_with(const StoreNamespace& ns, const StoreNamespace& prefix) {
    return ns.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), ns.begin());
}

}  // namespace

void InMemoryStore::put(const StoreNamespace& ns, const std::string& key, const json& value) {
    json copy = value;  // copied before the lock: a large value does not stall readers
    const std::int64_t now = now_epoch_ms();
    std::unique_lock lock(mutex_);
    Items& items = namespaces_[ns];
    // A new key gets its namespace, key and creation time once, and a later put keeps them,
    // replacing only the value.
    auto [it, inserted] = items.try_emplace(key);
    StoreItem& item = it->second;
    if (inserted) {
        item.ns = ns;
        item.key = key;
        item.created_at = now;
        ++size_;
    }
    item.value = std::move(copy);
    // max keeps updated_at from going backwards if the system clock is set back between puts.
    item.updated_at = std::max(now, item.updated_at);
}

std::optional<StoreItem> InMemoryStore::get(const StoreNamespace& ns, const std::string& key) {
    std::shared_lock lock(mutex_);
    const auto space = namespaces_.find(ns);
    if (space == namespaces_.end()) return std::nullopt;
    const auto item = space->second.find(key);
    if (item == space->second.end()) return std::nullopt;
    // Returns a copy of the item, taken while the shared lock is held.
    return item->second;
}

std::vector<StoreItem> InMemoryStore::search(const StoreNamespace& ns_prefix, int limit) {
    // A negative limit throws, and 0 returns nothing because the size check comes before the first
    // push.
    if (limit < 0) throw std::invalid_argument("search limit must not be negative, got " + std::to_string(limit));
    std::vector<StoreItem> found;
    std::shared_lock lock(mutex_);
    // Namespaces sharing a prefix are contiguous in segment order, and the prefix
    // itself sorts first among them.
    for (auto space = namespaces_.lower_bound(ns_prefix);
         space != namespaces_.end() && starts_with(space->first, ns_prefix); ++space) {
        for (const auto& [key, item] : space->second) {
            if (found.size() >= static_cast<std::size_t>(limit)) return found;
            found.push_back(item);
        }
    }
    return found;
}

void InMemoryStore::delete_item(const StoreNamespace& ns, const std::string& key) {
    std::unique_lock lock(mutex_);
    const auto space = namespaces_.find(ns);
    if (space == namespaces_.end()) return;
    if (space->second.erase(key) == 0) return;
    --size_;
    // An emptied namespace is dropped, so search and list_namespaces no longer reach it.
    if (space->second.empty()) namespaces_.erase(space);
}

std::vector<StoreNamespace> InMemoryStore::list_namespaces(const StoreNamespace& prefix) {
    std::vector<StoreNamespace> found;
    std::shared_lock lock(mutex_);
    // An empty prefix matches every namespace, and a namespace equal to the prefix is included.
    for (auto space = namespaces_.lower_bound(prefix);
         space != namespaces_.end() && starts_with(space->first, prefix); ++space) {
        found.push_back(space->first);
    }
    return found;
}

std::size_t InMemoryStore::size() const {
    std::shared_lock lock(mutex_);
    return size_;
}

}  // namespace tovaline::store
