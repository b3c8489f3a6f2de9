/*
 * Holds the feed and range rules that all context stores share: the checks a record must pass
 * before an append is judged, the judgement itself, the bounds on a captured stretch, and the text
 * and digest that bind a range to its records. To snapshot, a store joins canonical record texts
 * with hydrated_text and hashes them through make_range. To hydrate, it rebuilds the same text and
 * check_range recomputes the digest and URI, so a change to either the records or the range fields
 * is refused. parse_hydrated reverses hydrated_text one line at a time.
 */
#include "history_feeds.hpp"

#include <stdexcept>

#include "tovaline/core/canonical_record.hpp"
#include "tovaline/core/message_text.hpp"

namespace tovaline::context::detail {
namespace {

std::string feed_name(const ContextStoreFeed& feed) {
    return "feed " + core::quote(feed.feed_id) + " of owner " + core::quote(feed.owner_id);
}

}  // namespace

void check_appendable(const ContextStoreFeed& feed, const RuntimeHistoryRecord& record) {
    if (record.feed_id() != feed.feed_id) {
        throw std::invalid_argument("append_history: the record belongs to feed " + core::quote(record.feed_id()) +
                                    ", not to " + feed_name(feed));
    }
    // Sequences are 1-based, and stores index a record at position sequence - 1, so 0 is refused
    // before any judging.
    if (record.sequence() == 0) {
        throw std::invalid_argument("append_history: a record's sequence starts at 1, not 0 (" + feed_name(feed) + ")");
    }
}

std::optional<ContextStoreAppendResult> judge_append(const RuntimeHistoryRecord& record,
                                                     const std::optional<std::string>& expected_head,
                                                     const ContextStoreHead& head,
                                                     const std::optional<std::string>& id_at_sequence) {
    // A record already held at this sequence decides the answer on its own: the same id is a
    // repeated append, and a different id is a Conflict. expected_head is not consulted in that
    // case.
    if (id_at_sequence) {
        return *id_at_sequence == record.id() ? ContextStoreAppendResult::AlreadyPresent
                                              : ContextStoreAppendResult::Conflict;
    }
    // Otherwise the record must extend the head exactly. For example, with head {3, "r3"} the
    // record needs sequence 4, predecessor "r3", and a caller expecting head "r3".
    if (expected_head != head.record_id || record.sequence() != head.sequence + 1 ||
        record.predecessor_id() != head.record_id) {
        return ContextStoreAppendResult::Conflict;
    }
    return std::nullopt;
}

void check_stretch(const ContextStoreFeed& feed, std::uint64_t from_sequence, std::uint64_t through_sequence,
                   std::uint64_t head_sequence) {
    // 0..0 is the empty stretch. It is accepted even on a feed that holds nothing.
    if (from_sequence == 0 && through_sequence == 0) return;
    // With a head of 5, the stretches 2..5 and 5..5 pass, while 0..3, 4..2 and 3..6 throw.
    if (from_sequence == 0 || from_sequence > through_sequence || through_sequence > head_sequence) {
        throw std::invalid_argument("history " + std::to_string(from_sequence) + ".." +
                                    std::to_string(through_sequence) + " is not a stretch of " + feed_name(feed) +
                                    ", which holds 1.." + std::to_string(head_sequence));
    }
}

std::string hydrated_text(const std::vector<RuntimeHistoryRecord>& records) {
    std::string text;
    for (const RuntimeHistoryRecord& record : records) {
        // Every line ends with a newline, the last included. An empty record list therefore gives
        // an empty text, and parse_hydrated can require the trailing newline.
        text += record.serialize_canonical();
        text += '\n';
    }
    return text;
}

ContextHistoryRange range_for(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                              std::uint64_t through_sequence, std::string digest) {
    // The URI is derived only from the digest, so two stretches with identical text get the same
    // URI.
    std::string uri = "tovaline-history:" + digest;
    return {feed.owner_id, feed.feed_id, from_sequence, through_sequence, std::move(digest), std::move(uri)};
}

ContextHistoryRange make_range(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                               std::uint64_t through_sequence, std::string_view text) {
    return range_for(feed, from_sequence, through_sequence, core::sha256_digest(text));
}

void check_range(const ContextHistoryRange& range, std::string_view text) {
    // The expected range is rebuilt from the range's own owner, feed and sequences, so only the
    // digest and URI can differ and only those two are compared.
    const ContextHistoryRange expected =
        make_range({range.owner_id, range.feed_id}, range.from_sequence, range.through_sequence, text);
    if (range.digest != expected.digest || range.artifact_uri != expected.artifact_uri) {
        throw std::invalid_argument("hydrate_history: the range " + std::to_string(range.from_sequence) + ".." +
                                    std::to_string(range.through_sequence) + " of " +
                                    feed_name({range.owner_id, range.feed_id}) +
                                    " does not match the history it names (digest or artifact_uri changed)");
    }
}

std::vector<RuntimeHistoryRecord> parse_hydrated(std::string_view text) {
    std::vector<RuntimeHistoryRecord> records;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // Text that does not end in a newline throws. Errors raised by RuntimeHistoryRecord::parse
        // for a bad line pass through unchanged.
        if (end == std::string_view::npos) throw std::invalid_argument("hydrated history: the last line is unterminated");
        records.push_back(RuntimeHistoryRecord::parse(text.substr(0, end)));
        text.remove_prefix(end + 1);
    }
    return records;
}

}  // namespace tovaline::context::detail
