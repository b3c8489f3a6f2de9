#pragma once
// How the database-backed checkpoint stores lay a checkpoint out in rows: the
// checkpoint document (everything but the channel values, metadata and ids),
// the metadata, and one blob per channel value. A blob is addressed by its
// channel and a content version (a digest of its stored text), so a value that
// a later checkpoint repeats unchanged is stored once, and two different
// values can never share an address. A list that a run's save extends is
// stored as the segments each save added instead (list_segments.hpp). Both
// SQLite and PostgreSQL use this, so one database file or server holds the
// same logical rows either way.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovaline/checkpoint/checkpoint.hpp"
#include "tovaline/checkpoint/checkpoint_store.hpp"
#include "tovaline/checkpoint/list_segments.hpp"
#include "tovaline/core/json.hpp"

namespace tovaline::checkpoint {

// Checkpoints carry no namespace of their own; every row uses the root one.
inline constexpr std::string_view kRootNamespace = "";

// The stored type of blobs and pending writes (room for other encodings later).
inline constexpr std::string_view kJsonType = "json";

struct ChannelBlob {
    std::string channel;
    std::string version;  // content version: "sha256:" + hex digest of `blob`
    std::string blob;     // JSON text of the channel value; empty when `stored`
    // The value was not encoded: an earlier save stored it under `version`,
    // and the store must check that its row is still there.
    bool stored = false;
    // A list stored in segments, which the run says holds its parent's value
    // and `appended` elements more: place_lists decides its chain.
    bool in_segments = false;
    std::int64_t appended = -1;
    SegmentChain chain;

    // Whether the save writes `blob` as a row of its own.
    bool writes_whole() const noexcept { return !stored && !in_segments; }
};

// A segment a save writes: the elements [at.start, at.stop) of a channel's list.
struct SegmentRow {
    std::string channel;
    SegmentWrite at;
    std::string text;  // the elements' stored text, as a JSON array
};

struct EncodedCheckpoint {
    std::string document;  // JSON text
    std::string metadata;  // JSON text
    std::vector<ChannelBlob> blobs;
    std::vector<SegmentRow> segments;  // by place_lists
    std::string header;  // the stored text of the document's members but its channel addresses
    bool channels_inline = false;  // channel_values is not a channel map: the header holds it
};

// `hints.stored_versions` names, for each member of channel_values in order,
// the content version an earlier save of the same thread stored that very
// value under ("" when unknown): such a value is neither printed nor digested
// again. A list the run says extends its parent's (`hints.appended`) is left
// for place_lists, inside the save's transaction.
EncodedCheckpoint encode_checkpoint(const checkpoint::Checkpoint& checkpoint, const RunSaveHints& hints = {});

// Whether a save of `encoded` stores a list in segments: it then reads the
// parent's document and calls place_lists in its transaction.
bool has_lists(const EncodedCheckpoint& encoded);

// Decides, in the save's transaction, where each list in segments goes (see
// place_list): `parent_document` is the parent checkpoint's stored document
// (nothing when it has none in this thread), `tip_of` reads a lineage's tip.
// Fills the chains and `segments` (only the new elements are printed) and
// prints the document again with the chains.
using ChannelLineageTip = std::function<std::optional<std::int64_t>(const std::string& channel, const std::string& lineage)>;
void place_lists(EncodedCheckpoint& encoded, const checkpoint::Checkpoint& checkpoint,
                 const std::optional<std::string>& parent_document, const ChannelLineageTip& tip_of);

// The content version of each channel value, in order: what a run's save
// returns, for its next save to refer to (CheckpointStore::save_in_run).
std::vector<std::string> content_versions(const EncodedCheckpoint& encoded);

// Where one channel value of a checkpoint is stored: under a content version,
// or, for a list in segments, along a chain.
struct BlobAddress {
    std::string channel;
    std::string version;
    std::optional<SegmentChain> chain;
};

// Rebuilds a checkpoint from its row. `blob_value` returns the stored value at
// one address, or nothing when the row is missing (a damaged store: the call
// then throws std::runtime_error naming the checkpoint and channel);
struct CheckpointRow {
    std::string thread_id;
    std::string id;
    std::string parent_id;
    std::string document;
    std::string metadata;
};
// `list_value` does the same for a list in segments (an address with a
// chain): with `lend_lists` (a run's load) the checkpoint shares the list in
// its lent_lists, else it holds a copy of its own.
using BlobLookup = std::function<std::optional<json>(const BlobAddress&)>;
using ListLookup = std::function<std::optional<SharedList>(const BlobAddress&)>;
checkpoint::Checkpoint decode_checkpoint(const CheckpointRow& row, const BlobLookup& blob_value,
                                         const ListLookup& list_value, bool lend_lists = false);

// Parses stored JSON text (a blob read back); std::runtime_error when damaged.
json parse_stored(std::string_view text, std::string_view what);

// A pending write's row: task id and path are columns, the rest is one document.
std::string encode_write(const checkpoint::PendingWrite& write);
checkpoint::PendingWrite decode_write(std::string task_id, std::string task_path, std::string_view document);

// A negative limit is a caller's mistake, never "everything".
void check_limit(int limit, std::string_view operation);

}  // namespace tovaline::checkpoint
