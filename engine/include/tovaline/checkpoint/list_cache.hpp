#pragma once
// The lists a durable store read last, decoded, so that reading a thread again
// (every turn of a conversation loads its latest checkpoint) parses only the
// segments added since. A segment never changes once written and a lineage id
// is never used twice, so the elements a cached chain shares with a chain
// being read are those elements, whatever happened to the thread meanwhile.

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>

#include "tovaline/checkpoint/list_segments.hpp"
#include "tovaline/core/json.hpp"

namespace tovaline::checkpoint {

class ListCache {
public:
    // Keeps the lists of the `capacity` (thread, channel) pairs read last.
    explicit ListCache(std::size_t capacity = 16) : capacity_(capacity) {}

    // The list `chain` of `channel` in `thread_id` stores: the elements it
    // shares with the cached list copied, the rest read by `segments`.
    std::optional<json> read(const std::string& thread_id, const std::string& channel, const SegmentChain& chain,
                             const SegmentRange& segments);
    // Drops the thread's lists (its rows are deleted).
    void forget(const std::string& thread_id);

private:
    struct Entry {
        std::string thread_id;
        std::string channel;
        SegmentChain chain;
        json list;
    };
    std::list<Entry>::iterator find(const std::string& thread_id, const std::string& channel);

    std::mutex mutex_;
    std::list<Entry> entries_;  // the most recently read first
    std::size_t capacity_;
};

}  // namespace tovaline::checkpoint
