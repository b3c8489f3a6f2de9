// One list cache per database in a process: two stores on one database read
// the same facts, so what one read spares the other a parse, and the bound
// holds for the database, not for each store object.
#include <unistd.h>

#include <map>

#include "tovaline/checkpoint/list_cache.hpp"

namespace tovaline::checkpoint {
namespace {

struct SharedCache {
    std::weak_ptr<ListCache> cache;
    pid_t made_in = 0;  // a forked child makes its own: a lock the parent held may stay held in it
};

struct SharedCaches {
    core::ForkSafeMutex<std::mutex> mutex{"the list caches of the databases"};
    std::map<std::string, SharedCache> by_identity;
};

// Never freed: a store may be made or dropped while static objects are destroyed.
SharedCaches& shared_caches() {
    static SharedCaches* caches = new SharedCaches();
    return *caches;
}

}  // namespace

std::shared_ptr<ListCache> ListCache::of_database(const std::string& identity) {
    if (identity.empty()) return std::make_shared<ListCache>();
    SharedCaches& caches = shared_caches();
    const pid_t self = ::getpid();
    // Made (and, when one is shared already, dropped) outside the lock: a
    // cache's own lock enters and leaves the process's list of fork-safe
    // locks, which the fork hook holds while it looks at this one.
    auto made = std::make_shared<ListCache>();
    std::lock_guard lock(caches.mutex);
    std::erase_if(caches.by_identity, [](const auto& shared) { return shared.second.cache.expired(); });
    SharedCache& shared = caches.by_identity[identity];
    if (shared.made_in == self) {
        if (std::shared_ptr<ListCache> cache = shared.cache.lock()) return cache;
    }
    shared = SharedCache{made, self};
    return made;
}

}  // namespace tovaline::checkpoint
