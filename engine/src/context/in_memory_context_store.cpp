/*
 * Keeps history feeds and artifacts in memory, keyed by (owner, feed) and (owner, artifact id),
 * with one mutex guarding both maps. A feed is a vector in which position i holds sequence i + 1,
 * so the head is its last element and appends can only push to the back. Snapshot and hydrate copy
 * a stretch while holding the lock, then build, hash or check its text after releasing it.
 */
#include "tovaline/context/in_memory_context_store.hpp"

#include "history_feeds.hpp"

namespace tovaline::context {
namespace {

ContextStoreHead head_of(const std::vector<RuntimeHistoryRecord>& records) {
    // An empty feed gives the default head.
    if (records.empty()) return {};
    return {records.back().sequence(), records.back().id()};
}

}  // namespace

ContextStoreAppendResult InMemoryContextStore::append_history(const ContextStoreFeed& feed,
                                                              const RuntimeHistoryRecord& record,
                                                              const std::optional<std::string>& expected_head) {
    detail::check_appendable(feed, record);
    std::lock_guard lock(mutex_);
    std::vector<RuntimeHistoryRecord>& records = feeds_[{feed.owner_id, feed.feed_id}];
    std::optional<std::string> id_at_sequence;
    // When the sequence is at or below the count held, the id already there lets judge_append
    // recognise a repeat or a conflict. For example, with 3 records held, sequence 2 reads
    // records[1].
    if (record.sequence() <= records.size()) id_at_sequence = records[record.sequence() - 1].id();
    if (auto refused = detail::judge_append(record, expected_head, head_of(records), id_at_sequence)) return *refused;
    // judge_append has required sequence == head + 1, so pushing to the back keeps position equal
    // to sequence - 1.
    records.push_back(record);
    return ContextStoreAppendResult::Appended;
}

ContextStoreHead InMemoryContextStore::history_head(const ContextStoreFeed& feed) {
    std::lock_guard lock(mutex_);
    const auto found = feeds_.find({feed.owner_id, feed.feed_id});
    return found == feeds_.end() ? ContextStoreHead{} : head_of(found->second);
}

// stretch takes no lock of its own, so its callers must already hold mutex_.
std::vector<RuntimeHistoryRecord> InMemoryContextStore::stretch(const ContextStoreFeed& feed,
                                                                std::uint64_t from_sequence,
                                                                std::uint64_t through_sequence) const {
    const auto found = feeds_.find({feed.owner_id, feed.feed_id});
    // A feed never appended to counts as holding 0 records, which lets only 0..0 pass the check.
    const std::uint64_t held = found == feeds_.end() ? 0 : found->second.size();
    detail::check_stretch(feed, from_sequence, through_sequence, held);
    // For 0..0 this returns before `found` is dereferenced, since `found` may be end().
    if (from_sequence == 0) return {};
    // For 2..4 this copies begin()+1 up to begin()+4, which are the records with sequences 2, 3
    // and 4.
    return {found->second.begin() + static_cast<std::ptrdiff_t>(from_sequence - 1),
            found->second.begin() + static_cast<std::ptrdiff_t>(through_sequence)};
}

ContextHistoryRange InMemoryContextStore::snapshot_history(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                                                           std::uint64_t through_sequence) {
    std::vector<RuntimeHistoryRecord> records;
    {
        std::lock_guard lock(mutex_);
        records = stretch(feed, from_sequence, through_sequence);
    }
    // Hashing runs after the lock is released, on the copied records.
    return detail::make_range(feed, from_sequence, through_sequence, detail::hydrated_text(records));
}

std::string InMemoryContextStore::hydrate_history(const ContextHistoryRange& range) {
    std::vector<RuntimeHistoryRecord> records;
    {
        std::lock_guard lock(mutex_);
        records = stretch({range.owner_id, range.feed_id}, range.from_sequence, range.through_sequence);
    }
    std::string text = detail::hydrated_text(records);
    // Throws when the range's digest or URI no longer matches the records currently held for that
    // stretch.
    detail::check_range(range, text);
    return text;
}

ContextArtifactPutResult InMemoryContextStore::put_artifact(std::string_view owner_id,
                                                            const ContextArtifact& artifact) {
    std::lock_guard lock(mutex_);
    // try_emplace keeps the first artifact stored under an (owner, id) pair. A later artifact with
    // the same id answers AlreadyPresent and leaves the stored one in place.
    const auto [at, inserted] = artifacts_.try_emplace({std::string(owner_id), artifact.id()}, artifact);
    return inserted ? ContextArtifactPutResult::Stored : ContextArtifactPutResult::AlreadyPresent;
}

std::optional<ContextArtifact> InMemoryContextStore::get_artifact(std::string_view owner_id,
                                                                  std::string_view artifact_id) {
    std::lock_guard lock(mutex_);
    const auto found = artifacts_.find({std::string(owner_id), std::string(artifact_id)});
    if (found == artifacts_.end()) return std::nullopt;
    return found->second;
}

}  // namespace tovaline::context
