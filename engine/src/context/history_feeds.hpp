#pragma once
// The rules of history feeds and ranges, once for every context store: how an
// append is judged, which stretches can be captured, and the hydrated text and
// digest of a range.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovaline/context/context_store.hpp"

namespace tovaline::context::detail {

// std::invalid_argument for a record that belongs to no stretch of this feed.
void check_appendable(const ContextStoreFeed& feed, const RuntimeHistoryRecord& record);

// The result of an append that writes nothing (AlreadyPresent, Conflict), or
// nullopt when the record is to be appended. `id_at_sequence` is the id of the
// record the feed already holds at the record's sequence, if any.
std::optional<ContextStoreAppendResult> judge_append(const RuntimeHistoryRecord& record,
                                                     const std::optional<std::string>& expected_head,
                                                     const ContextStoreHead& head,
                                                     const std::optional<std::string>& id_at_sequence);

// std::invalid_argument unless from..through is 0..0 or 1 <= from <= through <= head.
void check_stretch(const ContextStoreFeed& feed, std::uint64_t from_sequence, std::uint64_t through_sequence,
                   std::uint64_t head_sequence);

// One canonical record text per line, in sequence order.
std::string hydrated_text(const std::vector<RuntimeHistoryRecord>& records);

// The range of a stretch whose hydrated text has `digest`.
ContextHistoryRange range_for(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                              std::uint64_t through_sequence, std::string digest);

ContextHistoryRange make_range(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                               std::uint64_t through_sequence, std::string_view text);

// std::invalid_argument when `range` is not what make_range gives for `text`.
void check_range(const ContextHistoryRange& range, std::string_view text);

// The records of a hydrated text, each parsed and checked.
std::vector<RuntimeHistoryRecord> parse_hydrated(std::string_view text);

}  // namespace tovaline::context::detail
