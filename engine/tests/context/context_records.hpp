/*
 * Builders that the context tests use to make chat messages, history records, artifacts and
 * epochs. record_after chains a record onto a given head, and append uses it with a fresh read of
 * the store's head. Any reply other than Appended makes append throw logic_error, so a fixture
 * that would break a chain stops the test at once. epoch_over takes its digest from a live
 * snapshot of the store, so the range it names must be one the store can capture at that moment.
 */
#pragma once
// Small builders of history records, artifacts and epochs for the context tests.

#include <optional>
#include <string>
#include <utility>

#include "tovaline/context/context_artifact.hpp"
#include "tovaline/context/context_epoch.hpp"
#include "tovaline/context/context_store.hpp"
#include "tovaline/context/history_record.hpp"

namespace tovaline::context::testing {

inline model::ChatMessage chat(std::string role, std::string content) {
    model::ChatMessage message;
    message.role = std::move(role);
    message.content = std::move(content);
    return message;
}

// The record that would follow `head` in `feed_id`.
inline RuntimeHistoryRecord record_after(const ContextStoreHead& head, model::ChatMessage message,
                                         const std::string& feed_id = "feed") {
    // The sequence is one past the head and the predecessor is the head's record id. For example,
    // a head at sequence 2 gives a record at sequence 3 with message id "m3". An empty feed's head
    // has no record id, so the first record gets no predecessor.
    RuntimeHistoryRecordData data;
    data.feed_id = feed_id;
    data.sequence = head.sequence + 1;
    data.message_id = "m" + std::to_string(data.sequence);
    data.message = std::move(message);
    data.predecessor_id = head.record_id;
    return RuntimeHistoryRecord::create(std::move(data));
}

// Appends `message` at the feed's head; the store must accept it.
inline RuntimeHistoryRecord append(ContextStore& store, const ContextStoreFeed& feed, model::ChatMessage message) {
    // The head is read just before the record is built so that the record chains onto it. A
    // Conflict from a writer that got there first is not retried here; it throws instead.
    const ContextStoreHead head = store.history_head(feed);
    RuntimeHistoryRecord record = record_after(head, std::move(message), feed.feed_id);
    if (store.append_history(feed, record, head.record_id) != ContextStoreAppendResult::Appended) {
        throw std::logic_error("the fixture's append was refused");
    }
    return record;
}

inline ContextArtifact artifact(json content, ContextPlacement placement = ContextPlacement::BeforeLatestUser,
                                std::int32_t priority = 0, bool required = false,
                                ContextArtifactKind kind = ContextArtifactKind::DerivedContext) {
    // Producer "test" and the defaults leave only the content to vary, so two artifacts with the
    // same content and defaults compare equal.
    ContextArtifactData data;
    data.kind = kind;
    data.producer_id = "test";
    data.placement = placement;
    data.priority = priority;
    data.required = required;
    data.content = std::move(content);
    return ContextArtifact::create(std::move(data));
}

// An epoch over `from..through` of the owner's feed as it stands, naming `artifact_ids`.
inline ContextEpoch epoch_over(ContextStore& store, const ContextStoreFeed& feed, std::uint64_t from,
                               std::uint64_t through, std::vector<std::string> artifact_ids = {},
                               RuntimeGuaranteeProfile profile = RuntimeGuaranteeProfile::Recorded) {
    ContextEpochData data;
    data.run_id = "run";
    data.feed_id = feed.feed_id;
    data.raw_from_sequence = from;
    data.raw_through_sequence = through;
    // The digest comes from the store's own snapshot of from..through. It therefore matches the
    // feed only as it stands now, and a range the store refuses makes this builder throw.
    data.raw_window_digest = store.snapshot_history(feed, from, through).digest;
    data.artifact_ids = std::move(artifact_ids);
    data.guarantee_profile = profile;
    return ContextEpoch::create(std::move(data));
}

}  // namespace tovaline::context::testing
