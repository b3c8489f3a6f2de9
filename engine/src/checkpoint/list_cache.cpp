#include "tovaline/checkpoint/list_cache.hpp"

#include <iterator>
#include <utility>

namespace tovaline::checkpoint {

// Copies are made without recursion (see copy_without_recursion): a store is
// called from any thread, one with a small stack too. Lists that leave the
// cache are freed after its lock is let go: freeing a large list takes a while.

namespace {

const json::array_t& elements_of(const json& segment) { return segment.get_ref<const json::array_t&>(); }

}  // namespace

std::list<ListCache::Entry>::iterator ListCache::find(const std::string& thread_id, const std::string& channel) {
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
        if (entry->thread_id == thread_id && entry->channel == channel) return entry;
    }
    return entries_.end();
}

std::vector<ListCache::Segment> ListCache::known_segments(const std::string& thread_id, const std::string& channel,
                                                          const SegmentChain& chain) {
    std::vector<Segment> known;
    std::lock_guard lock(mutex_);
    const auto entry = find(thread_id, channel);
    if (entry == entries_.end()) return known;
    entries_.splice(entries_.begin(), entries_, entry);
    // Two chains part where a segment ends, so the shared elements are whole segments.
    const std::int64_t shared = shared_length(entry->chain, chain);
    std::int64_t length = 0;
    for (const Segment& segment : entry->segments) {
        length += static_cast<std::int64_t>(segment.elements->size());
        if (length > shared) break;
        known.push_back(segment);
    }
    return known;
}

std::optional<json> ListCache::read(const std::string& thread_id, const std::string& channel, const SegmentChain& chain,
                                    const SegmentRange& segments) {
    if (chain.empty()) return json::array();
    const std::int64_t length = chain.back().stop;
    std::vector<Segment> known = known_segments(thread_id, channel, chain);
    std::int64_t known_length = 0;
    std::size_t bytes = 0;
    for (const Segment& segment : known) {
        known_length += static_cast<std::int64_t>(segment.elements->size());
        bytes += segment.bytes;
    }
    // The segments are read without the lock: other reads go on meanwhile.
    std::optional<std::vector<json>> added = read_segments(chain, segments, known_length);
    if (!added) return std::nullopt;
    std::vector<std::size_t> added_bytes;
    added_bytes.reserve(added->size());
    for (const json& segment : *added) bytes += added_bytes.emplace_back(sizeof(json) + heap_bytes_below(segment));

    // The caller gets a list of its own: a json array owns its elements.
    json list = json::array();
    auto& elements = list.get_ref<json::array_t&>();
    elements.reserve(static_cast<std::size_t>(length));
    for (const Segment& segment : known) {
        append_copies(elements_of(*segment.elements).begin(), elements_of(*segment.elements).end(), elements);
    }
    if (bytes > bound_) {
        // Not kept: what was just read is the caller's alone, and an older list
        // of the pair would only stand for it less and less.
        for (json& segment : *added) {
            for (json& element : segment.get_ref<json::array_t&>()) elements.push_back(std::move(element));
        }
        drop(thread_id, channel);
        return list;
    }
    Entry entry{thread_id, channel, chain, std::move(known), bytes};
    for (std::size_t i = 0; i < added->size(); ++i) {
        auto segment = std::make_shared<const json>(std::move((*added)[i]));
        append_copies(elements_of(*segment).begin(), elements_of(*segment).end(), elements);
        entry.segments.push_back(Segment{std::move(segment), added_bytes[i]});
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
        bytes_ -= held->bytes;
        gone.splice(gone.end(), entries_, held);
    }
    bytes_ += entry.bytes;
    entries_.push_front(std::move(entry));
    while (bytes_ > bound_ && entries_.size() > 1) {
        bytes_ -= entries_.back().bytes;
        gone.splice(gone.end(), entries_, std::prev(entries_.end()));
    }
}

void ListCache::drop(const std::string& thread_id, const std::string& channel) {
    std::list<Entry> gone;
    std::lock_guard lock(mutex_);
    if (const auto held = find(thread_id, channel); held != entries_.end()) {
        bytes_ -= held->bytes;
        gone.splice(gone.end(), entries_, held);
    }
}

void ListCache::forget(const std::string& thread_id) {
    std::list<Entry> gone;
    std::lock_guard lock(mutex_);
    for (auto entry = entries_.begin(); entry != entries_.end();) {
        const auto next = std::next(entry);
        if (entry->thread_id == thread_id) {
            bytes_ -= entry->bytes;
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
