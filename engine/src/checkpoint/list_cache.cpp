#include "tovaline/checkpoint/list_cache.hpp"

namespace tovaline::checkpoint {

// Copies are made without recursion (see copy_without_recursion): a store is
// called from any thread, one with a small stack too.

std::list<ListCache::Entry>::iterator ListCache::find(const std::string& thread_id, const std::string& channel) {
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
        if (entry->thread_id == thread_id && entry->channel == channel) return entry;
    }
    return entries_.end();
}

std::optional<json> ListCache::read(const std::string& thread_id, const std::string& channel, const SegmentChain& chain,
                                    const SegmentRange& segments) {
    json known = json::array();
    std::int64_t cached_length = -1;
    {
        std::lock_guard lock(mutex_);
        if (auto entry = find(thread_id, channel); entry != entries_.end()) {
            const auto& elements = entry->list.get_ref<const json::array_t&>();
            const auto shared = static_cast<std::size_t>(shared_length(entry->chain, chain));
            append_copies(elements.begin(), elements.begin() + static_cast<std::ptrdiff_t>(shared),
                          known.get_ref<json::array_t&>());
            cached_length = static_cast<std::int64_t>(elements.size());
        }
    }
    const auto shared = static_cast<std::int64_t>(known.size());
    // The segments are read without the lock: other reads go on meanwhile.
    std::optional<json> list = read_list(chain, segments, std::move(known));
    if (!list) return list;
    const auto& elements = list->get_ref<const json::array_t&>();
    const auto length = static_cast<std::int64_t>(elements.size());
    if (length <= cached_length && shared == length) return list;  // the cached list holds it already

    std::lock_guard lock(mutex_);
    auto entry = find(thread_id, channel);
    if (entry != entries_.end() && shared == static_cast<std::int64_t>(entry->list.size()) &&
        shared_length(entry->chain, chain) == shared) {
        // Read on from the cached list: only the new elements are copied.
        append_copies(elements.begin() + static_cast<std::ptrdiff_t>(shared), elements.end(),
                      entry->list.get_ref<json::array_t&>());
        entry->chain = chain;
    } else {
        if (entry != entries_.end()) entries_.erase(entry);
        entry = entries_.insert(entries_.begin(), Entry{thread_id, channel, chain, copy_without_recursion(*list)});
    }
    entries_.splice(entries_.begin(), entries_, entry);
    while (entries_.size() > capacity_) entries_.pop_back();
    return list;
}

void ListCache::forget(const std::string& thread_id) {
    std::lock_guard lock(mutex_);
    entries_.remove_if([&](const Entry& entry) { return entry.thread_id == thread_id; });
}

}  // namespace tovaline::checkpoint
