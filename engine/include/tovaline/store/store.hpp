#pragma once
// Long-term memory: a namespaced key/value store that outlives a single run.
// A checkpoint remembers one conversation; a Store remembers a user across all
// of them. Nodes reach the store installed on their engine through their run
// context, from whatever thread runs them.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tovaline/core/json.hpp"
#include "tovaline/core/fork_safe_mutex.hpp"

namespace tovaline::store {

// A namespace is a path of segments, outermost first (["users", "u1", "prefs"]).
// Segments are compared one by one, never as a joined string.
using StoreNamespace = std::vector<std::string>;

// One stored item, handed out by value: changing it changes nothing stored.
// No comparison operators on purpose (see channel_write.hpp).
struct StoreItem {
    StoreNamespace ns;
    std::string key;
    json value;
    std::int64_t created_at = 0;  // first write, Unix epoch milliseconds
    std::int64_t updated_at = 0;  // last write, Unix epoch milliseconds
};

// The store interface the engine calls. Implementations must be safe to call
// from several threads at once.
class Store {
public:
    virtual ~Store() = default;

    // Creates or overwrites the item at (ns, key).
    virtual void put(const StoreNamespace& ns, const std::string& key, const json& value) = 0;
    // Nothing when no item is there: absence is an answer, not an error.
    virtual std::optional<StoreItem> get(const StoreNamespace& ns, const std::string& key) = 0;
    // Items whose namespace begins with ns_prefix, segment by segment (["users"]
    // matches ["users", "u1"], not ["users2"]); at most `limit` of them.
    virtual std::vector<StoreItem> search(const StoreNamespace& ns_prefix, int limit) = 0;
    // Removes the item at (ns, key) if there is one.
    virtual void delete_item(const StoreNamespace& ns, const std::string& key) = 0;
    // Namespaces that begin with `prefix` and hold at least one item.
    virtual std::vector<StoreNamespace> list_namespaces(const StoreNamespace& prefix) = 0;
};

// Reference store: everything in a process-lifetime map, thread-safe.
//
// Order: search and list_namespaces return namespaces in ascending order,
// compared segment by segment (byte-wise), and within one namespace items by
// key. Limit: search returns the first `limit` items of that order; 0 gives
// none and a negative limit is refused (std::invalid_argument).
// Time: the store stamps `created_at` on the first write of an item and keeps
// it on overwrites; `updated_at` is stamped on every write and never goes
// backwards for an item, even if the wall clock does.
class InMemoryStore final : public Store {
public:
    InMemoryStore() = default;

    void put(const StoreNamespace& ns, const std::string& key, const json& value) override;
    std::optional<StoreItem> get(const StoreNamespace& ns, const std::string& key) override;
    std::vector<StoreItem> search(const StoreNamespace& ns_prefix, int limit) override;
    void delete_item(const StoreNamespace& ns, const std::string& key) override;
    std::vector<StoreNamespace> list_namespaces(const StoreNamespace& prefix) override;

    // Number of items held.
    std::size_t size() const;

private:
    using Items = std::map<std::string, StoreItem>;

    mutable core::ForkSafeMutex<std::shared_mutex> mutex_{"InMemoryStore"};
    std::map<StoreNamespace, Items> namespaces_;  // never holds an empty Items
    std::size_t size_ = 0;
};

}  // namespace tovaline::store
