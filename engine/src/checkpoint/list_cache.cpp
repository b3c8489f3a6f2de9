#include "tovaline/checkpoint/list_cache.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace tovaline::checkpoint {

// Lists that leave the cache are freed after its lock is let go: freeing a
// large list takes a while (and a reader may still share its segments).

std::list<ListCache::Entry>::iterator ListCache::find(const std::string& thread_id, const std::string& channel) {
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
        if (entry->thread_id == thread_id && entry->channel == channel) return entry;
    }
    return entries_.end();
}

ListCache::Entry ListCache::known_part(const std::string& thread_id, const std::string& channel,
                                      const SegmentChain& chain) {
    Entry known{thread_id, channel, chain, {}, {}, {}};
    std::lock_guard lock(mutex_);
    const auto entry = find(thread_id, channel);
    if (entry == entries_.end()) return known;
    entries_.splice(entries_.begin(), entries_, entry);
    // Two chains part where a segment ends, so the shared elements are whole segments.
    const std::int64_t shared = shared_length(entry->chain, chain);
    const auto count = std::upper_bound(entry->stops.begin(), entry->stops.end(), shared) - entry->stops.begin();
    if (count == 0) return known;
    known.stops.assign(entry->stops.begin(), entry->stops.begin() + count);
    known.bytes_to.assign(entry->bytes_to.begin(), entry->bytes_to.begin() + count);
    known.list.append_range(entry->list, 0, known.stops.back());  // the segments themselves: pointers
    return known;
}

std::optional<SharedList> ListCache::read(const std::string& thread_id, const std::string& channel,
                                         const SegmentChain& chain, const SegmentRange& segments) {
    if (chain.empty()) return SharedList{};
    const std::int64_t length = chain.back().stop;
    Entry entry = known_part(thread_id, channel, chain);
    // The segments are read without the lock: other reads go on meanwhile.
    std::optional<std::vector<json>> added = read_segments(chain, segments, entry.list.size());
    if (!added) return std::nullopt;
    for (json& elements : *added) {
        const std::size_t bytes = entry.bytes() + sizeof(json) + heap_bytes_below(elements);
        entry.list.append(std::move(elements));
        entry.stops.push_back(entry.list.size());
        entry.bytes_to.push_back(bytes);
    }
    // The caller shares the segments: none of them ever changes.
    SharedList list = entry.list;
    if (entry.bytes() > bound_) {
        // Not kept: an older list of the pair would only stand for it less and less.
        drop(thread_id, channel);
        return list;
    }
    keep(std::move(entry), length);
    return list;
}

void ListCache::keep(Entry entry, std::int64_t length) {
    std::list<Entry> gone;  // freed after the lock
    std::lock_guard lock(mutex_);
    const auto held = find(entry.thread_id, entry.channel);
    if (held != entries_.end()) {
        // Another read may have kept a longer list of the pair meanwhile.
        if (shared_length(held->chain, entry.chain) == length) return;
        bytes_ -= held->bytes();
        gone.splice(gone.end(), entries_, held);
    }
    bytes_ += entry.bytes();
    entries_.push_front(std::move(entry));
    while (bytes_ > bound_ && entries_.size() > 1) {
        bytes_ -= entries_.back().bytes();
        gone.splice(gone.end(), entries_, std::prev(entries_.end()));
    }
}

void ListCache::drop(const std::string& thread_id, const std::string& channel) {
    std::list<Entry> gone;
    std::lock_guard lock(mutex_);
    if (const auto held = find(thread_id, channel); held != entries_.end()) {
        bytes_ -= held->bytes();
        gone.splice(gone.end(), entries_, held);
    }
}

void ListCache::forget(const std::string& thread_id) {
    std::list<Entry> gone;
    std::lock_guard lock(mutex_);
    for (auto entry = entries_.begin(); entry != entries_.end();) {
        const auto next = std::next(entry);
        if (entry->thread_id == thread_id) {
            bytes_ -= entry->bytes();
            gone.splice(gone.end(), entries_, entry);
        }
        entry = next;
    }
}

std::size_t ListCache::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

}  // namespace tovaline::checkpoint
