#pragma once
// The lists a database's stores read last, decoded, so that reading a thread
// again (every turn of a conversation loads its latest checkpoint) parses only
// the segments added since. A segment never changes once written and a lineage
// id is never used twice, so the elements a cached chain shares with a chain
// being read are those elements, whatever happened to the thread meanwhile,
// and every store of the process on one database may share one cache.
//
// The cache holds each segment's elements as read, immutable and shared (a
// SharedList): a read hands its caller the very segments the cache holds, and
// a list that grows by a segment keeps the segments it had. What it holds is
// bounded in estimated bytes of memory, the lists read least recently going
// first; a list larger than the bound alone is returned and not kept.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tovaline/checkpoint/list_segments.hpp"
#include "tovaline/checkpoint/shared_list.hpp"
#include "tovaline/core/fork_safe_mutex.hpp"
#include "tovaline/core/json.hpp"

namespace tovaline::checkpoint {

class ListCache {
public:
    // What one database's lists may hold: a service's few hot conversations,
    // not every thread it ever served.
    static constexpr std::size_t kDefaultBound = std::size_t{64} << 20;

    explicit ListCache(std::size_t bound = kDefaultBound) : bound_(bound) {}

    // The cache of the database `identity` names (a file, a connection
    // target), shared by every store of this process on it and gone with the
    // last of them; an empty identity (a private database) gets one of its own.
    static std::shared_ptr<ListCache> of_database(const std::string& identity);

    // The list `chain` of `channel` in `thread_id` stores: the segments it
    // shares with the cached list, shared, the rest read by `segments`.
    std::optional<SharedList> read(const std::string& thread_id, const std::string& channel, const SegmentChain& chain,
                                   const SegmentRange& segments);
    // Drops the thread's lists (its rows are deleted), for every store sharing the cache.
    void forget(const std::string& thread_id);

    // Estimated bytes of memory of the lists held now: at most the bound.
    std::size_t bytes() const;

private:
    // A list held: its segments, and at the end of each the number of
    // elements and estimated bytes so far, so that a leading part of it is
    // found without touching a segment.
    struct Entry {
        std::string thread_id;
        std::string channel;
        SegmentChain chain;
        SharedList list;
        std::vector<std::int64_t> stops;
        std::vector<std::size_t> bytes_to;
        std::size_t bytes() const noexcept { return bytes_to.empty() ? 0 : bytes_to.back(); }
    };
    std::list<Entry>::iterator find(const std::string& thread_id, const std::string& channel);
    // The leading segments of the pair's cached list that `chain` holds too.
    Entry known_part(const std::string& thread_id, const std::string& channel, const SegmentChain& chain);
    // Keeps `entry` as the pair's list, read last, unless the list held holds it
    // already; the least recently read lists go until the bound holds.
    void keep(Entry entry, std::int64_t length);
    void drop(const std::string& thread_id, const std::string& channel);

    mutable core::ForkSafeMutex<std::mutex> mutex_{"a database's list cache"};
    std::list<Entry> entries_;  // the most recently read first
    std::size_t bytes_ = 0;
    const std::size_t bound_;
};

}  // namespace tovaline::checkpoint
