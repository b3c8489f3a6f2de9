#pragma once
// Where the runtime context is kept, per owner: history feeds (chains of sealed
// history records) and context artifacts.
//
// Feeds. Sequences start at 1 and follow one another without gaps; each
// record's predecessor_id is the id of the record before it (absent for the
// first). An append is compare-and-set on the feed's head: the caller names the
// head record id it expects (nullopt for an empty feed), so concurrent writers
// never fork or overwrite a feed.
//
// Ranges. snapshot_history captures a stretch of a feed as a ContextHistoryRange
// whose digest is that of the stretch's hydrated text (one canonical record text
// per line, in sequence order); the range 0..0 is the empty stretch. Records
// never change once appended, so hydrate_history reads the stretch back from
// the feed and refuses a range whose digest or identifier does not match.
// artifact_uri is an opaque identifier of the range, never opened as a path or URL.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tovaline/context/context_artifact.hpp"
#include "tovaline/context/enumerations.hpp"
#include "tovaline/context/history_record.hpp"

namespace tovaline::context {

struct ContextStoreFeed {
    std::string owner_id;
    std::string feed_id;
};

// The last record of a feed: sequence 0 and no record id while it is empty.
struct ContextStoreHead {
    std::uint64_t sequence = 0;
    std::optional<std::string> record_id;
};

struct ContextHistoryRange {
    std::string owner_id;
    std::string feed_id;
    std::uint64_t from_sequence = 0;
    std::uint64_t through_sequence = 0;
    std::string digest;
    std::string artifact_uri;
};

// Safe for concurrent use from any thread.
class ContextStore {
public:
    virtual ~ContextStore() = default;

    // Judged in this order:
    //   the record's feed_id is not the feed's, or its sequence is 0:
    //     std::invalid_argument;
    //   the feed already holds this very record: AlreadyPresent (a retry);
    //   the feed holds another record at that sequence, its head is not
    //   `expected_head`, the record's sequence is not the head's + 1, or its
    //   predecessor_id is not the head's id: Conflict, nothing written;
    //   otherwise Appended.
    virtual ContextStoreAppendResult append_history(const ContextStoreFeed& feed, const RuntimeHistoryRecord& record,
                                                    const std::optional<std::string>& expected_head) = 0;
    virtual ContextStoreHead history_head(const ContextStoreFeed& feed) = 0;
    // std::invalid_argument unless from..through is 0..0 or a stretch of records
    // the feed holds (1 <= from <= through <= head).
    virtual ContextHistoryRange snapshot_history(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                                                 std::uint64_t through_sequence) = 0;
    // The range's hydrated text; std::invalid_argument for a range this store
    // did not capture as it stands (a changed digest, stretch or identifier).
    virtual std::string hydrate_history(const ContextHistoryRange& range) = 0;
    // Artifacts are kept per owner under their id: Stored, AlreadyPresent for
    // the same artifact again, Conflict when the store holds a different text
    // under that id.
    virtual ContextArtifactPutResult put_artifact(std::string_view owner_id, const ContextArtifact& artifact) = 0;
    virtual std::optional<ContextArtifact> get_artifact(std::string_view owner_id, std::string_view artifact_id) = 0;
};

// A store whose contents survive the process (the SQLite store).
class DurableContextStore : public ContextStore {
public:
    // False when this store was opened on no file (SQLite's ":memory:"): its
    // contents die with the process after all.
    virtual bool survives_process() const { return true; }
};

}  // namespace tovaline::context
