/*
 * Keeps a bounded, mutex-guarded log of hook journal entries: when it is full, the oldest entry is
 * evicted and counted as dropped, and readers get a copy of the entries held at that moment.
 */
#include "tovaline/hooks/hook_journal.hpp"

#include <algorithm>

namespace tovaline::hooks {

// A capacity of 0 becomes 1, so record always has room for the new entry after evicting one.
InMemoryHookJournal::InMemoryHookJournal(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

void InMemoryHookJournal::record(HookJournalEntry entry) {
    std::lock_guard lock(mutex_);
    if (entries_.size() == capacity_) {
        entries_.pop_front();
        ++dropped_;
    }
    entries_.push_back(std::move(entry));
}

std::vector<HookJournalEntry> InMemoryHookJournal::entries() const {
    std::lock_guard lock(mutex_);
    return {entries_.begin(), entries_.end()};
}

std::uint64_t InMemoryHookJournal::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

}  // namespace tovaline::hooks
