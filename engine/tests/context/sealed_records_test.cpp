/*
 * These tests cover the sealed context records: history records, artifacts, epochs and dispatch
 * receipts. `create` validates the data and derives an id from the record's canonical text, and
 * `parse` rebuilds the record from that text with the same id. Data with no canonical form is
 * refused with `invalid_argument`, and `parse` rejects text written by another record kind. Copies
 * of a record share one underlying state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "tovaline/context/context_artifact.hpp"
#include "tovaline/context/context_epoch.hpp"
#include "tovaline/context/dispatch_receipts.hpp"
#include "tovaline/context/history_record.hpp"
#include "tovaline/core/canonical_record.hpp"

using namespace tovaline;
using namespace tovaline::context;

namespace {

// Every field gets a non-default value, so both the round trip and the id checks touch each one.
// `source_media_type` is present but empty, which must stay distinct from absent.
RuntimeHistoryRecordData history_data() {
    RuntimeHistoryRecordData data;
    data.feed_id = "feed";
    data.sequence = 3;
    data.message_id = "m3";
    data.trust = RuntimeTrustClass::ToolOutput;
    data.message.role = "tool";
    data.message.content = "42";
    data.message.tool_calls.push_back(model::ToolCall{"c1", "lookup", "{\"q\":1}"});
    data.message.provider_annotation = "opaque";
    data.message.annotation_kind = 2;
    data.message.annotation_flags = 0x81;
    data.source_payload = json{{"raw", 1.5}};
    data.source_media_type = "";
    return data;
}

}  // namespace

// Equal ids after parse show that the canonical text carries everything the id covers. The empty
// media type comes back present, not reset.
TEST(HistoryRecord, RoundTripsEveryFieldThroughItsCanonicalText) {
    const RuntimeHistoryRecord record = RuntimeHistoryRecord::create(history_data());
    const RuntimeHistoryRecord back = RuntimeHistoryRecord::parse(record.serialize_canonical());
    EXPECT_EQ(back.id(), record.id());
    EXPECT_EQ(back.message().provider_annotation, "opaque");
    EXPECT_EQ(back.message().annotation_kind, 2);
    EXPECT_EQ(back.message().annotation_flags, 0x81);
    EXPECT_EQ(back.message().tool_calls.at(0).arguments, "{\"q\":1}");
    EXPECT_EQ(back.source_payload(), json({{"raw", 1.5}}));
    ASSERT_TRUE(back.source_media_type().has_value());
    EXPECT_EQ(*back.source_media_type(), "");
    EXPECT_FALSE(back.predecessor_id().has_value());
}

// Clearing the flags or resetting the media type each changes the id. Rebuilding from identical
// data reproduces it, so the id is deterministic.
TEST(HistoryRecord, IdCoversEveryFieldAndAbsentDiffersFromEmpty) {
    const std::string base = RuntimeHistoryRecord::create(history_data()).id();
    RuntimeHistoryRecordData changed = history_data();
    changed.message.annotation_flags = 0;
    EXPECT_NE(RuntimeHistoryRecord::create(changed).id(), base);
    changed = history_data();
    changed.source_media_type.reset();
    EXPECT_NE(RuntimeHistoryRecord::create(changed).id(), base);
    EXPECT_EQ(RuntimeHistoryRecord::create(history_data()).id(), base);
}

// Identical addresses of `id()` show that the copy refers to the original's state rather than
// holding its own.
TEST(SealedRecords, CopiesShareOneState) {
    const ContextEpoch epoch = ContextEpoch::create(ContextEpochData{});
    const ContextEpoch copy = epoch;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(&copy.id(), &epoch.id());
}

// Each case must throw `invalid_argument`. The cases are: the byte 0xff, which is not valid UTF-8;
// trust and outcome states cast from integers 7 and 9; a NaN, which JSON text cannot hold; and
// ranges whose start is past their end (5 > 4 and 2 > 1).
TEST(SealedRecords, CreateRefusesWhatHasNoCanonicalText) {
    RuntimeHistoryRecordData bad_text = history_data();
    bad_text.message.content = "\xff";
    EXPECT_THROW(RuntimeHistoryRecord::create(bad_text), std::invalid_argument);
    RuntimeHistoryRecordData bad_trust = history_data();
    bad_trust.trust = static_cast<RuntimeTrustClass>(7);
    EXPECT_THROW(RuntimeHistoryRecord::create(bad_trust), std::invalid_argument);

    ContextArtifactData nan_content;
    nan_content.content = json::array({std::nan("")});
    EXPECT_THROW(ContextArtifact::create(nan_content), std::invalid_argument);
    ContextArtifactData backwards;
    backwards.covers_from_sequence = 5;
    backwards.covers_through_sequence = 4;
    EXPECT_THROW(ContextArtifact::create(backwards), std::invalid_argument);

    ContextEpochData window;
    window.raw_from_sequence = 2;
    window.raw_through_sequence = 1;
    EXPECT_THROW(ContextEpoch::create(window), std::invalid_argument);

    ProviderDispatchOutcomeReceiptData outcome;
    outcome.state = static_cast<ProviderDispatchState>(9);
    EXPECT_THROW(ProviderDispatchOutcomeReceipt::create(outcome), std::invalid_argument);
}

// The content digest is SHA-256 of the content's canonical text with keys sorted. `{"b":1,"a":2}`
// and `{"a":2,"b":1}` both give `{"a":2,"b":1}`. Only the id also covers the producer.
TEST(ContextArtifact, ContentDigestIsTheDigestOfTheContentAlone) {
    ContextArtifactData one;
    one.content = json{{"b", 1}, {"a", 2}};
    ContextArtifactData two = one;
    two.producer_id = "other";
    two.content = json{{"a", 2}, {"b", 1}};
    const ContextArtifact first = ContextArtifact::create(one);
    const ContextArtifact second = ContextArtifact::create(two);
    EXPECT_EQ(first.content_digest(), second.content_digest());
    EXPECT_NE(first.id(), second.id());
    EXPECT_EQ(first.content_digest(), core::sha256_digest("{\"a\":2,\"b\":1}"));
    EXPECT_EQ(ContextArtifact::parse(first.serialize_canonical()).content_digest(), first.content_digest());
}

// The stream flag is part of the id and survives parsing.
TEST(DispatchReceipt, StreamFlagIsSealed) {
    ProviderDispatchReceiptData data;
    data.dispatch_id = "d1";
    const ProviderDispatchReceipt plain = ProviderDispatchReceipt::create(data);
    data.stream = true;
    const ProviderDispatchReceipt streamed = ProviderDispatchReceipt::create(data);
    EXPECT_NE(plain.id(), streamed.id());
    EXPECT_TRUE(ProviderDispatchReceipt::parse(streamed.serialize_canonical()).stream());
}

// Parsing checks the record kind, so an epoch's text is valid only to `ContextEpoch::parse`.
TEST(SealedRecords, ParseRefusesAnotherKindsText) {
    const std::string epoch_text = ContextEpoch::create(ContextEpochData{}).serialize_canonical();
    EXPECT_THROW(ContextArtifact::parse(epoch_text), std::invalid_argument);
    EXPECT_NO_THROW(ContextEpoch::parse(epoch_text));
}
