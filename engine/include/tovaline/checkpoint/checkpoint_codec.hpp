#pragma once
// How the database-backed checkpoint stores lay a checkpoint out in rows: the
// checkpoint document (everything but the channel values, metadata and ids),
// the metadata, and one blob per channel value. A blob is addressed by its
// channel and a content version (a digest of its stored text), so a value that
// a later checkpoint repeats unchanged is stored once, and two different
// values can never share an address. Both SQLite and PostgreSQL use this, so
// one database file or server holds the same logical rows either way.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovaline/checkpoint/checkpoint.hpp"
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
};

struct EncodedCheckpoint {
    std::string document;  // JSON text
    std::string metadata;  // JSON text
    std::vector<ChannelBlob> blobs;
};

// `stored_versions` names, for each member of channel_values in order, the
// content version an earlier save of the same thread stored that very value
// under ("" when unknown): such a value is neither printed nor digested again.
EncodedCheckpoint encode_checkpoint(const checkpoint::Checkpoint& checkpoint,
                                    const std::vector<std::string>& stored_versions = {});

// The content version of each channel value, in order: what a run's save
// returns, for its next save to refer to (CheckpointStore::save_in_run).
std::vector<std::string> content_versions(const EncodedCheckpoint& encoded);

// Where one channel value of a checkpoint is stored.
struct BlobAddress {
    std::string channel;
    std::string version;
};

// Rebuilds a checkpoint from its row. `blob_value` returns the stored value at
// one address, or nothing when the row is missing (a damaged store: the call
// then throws std::runtime_error naming the checkpoint and channel).
struct CheckpointRow {
    std::string thread_id;
    std::string id;
    std::string parent_id;
    std::string document;
    std::string metadata;
};
using BlobLookup = std::function<std::optional<json>(const BlobAddress&)>;
checkpoint::Checkpoint decode_checkpoint(const CheckpointRow& row, const BlobLookup& blob_value);

// Parses stored JSON text (a blob read back); std::runtime_error when damaged.
json parse_stored(std::string_view text, std::string_view what);

// A pending write's row: task id and path are columns, the rest is one document.
std::string encode_write(const checkpoint::PendingWrite& write);
checkpoint::PendingWrite decode_write(std::string task_id, std::string task_path, std::string_view document);

// A negative limit is a caller's mistake, never "everything".
void check_limit(int limit, std::string_view operation);

}  // namespace tovaline::checkpoint
