/*
 * Converts checkpoints and pending writes to stored text rows and back. encode_checkpoint gives
 * each channel one of three forms: a list placed in segments, a stored version reused from the
 * hints, or freshly printed text keyed by its SHA-256 digest. It then prints the document from
 * those addresses plus the header's members. When has_lists is true, place_lists fixes each list's
 * chain against the parent document and prints the document again. decode_checkpoint reverses this
 * through caller-given lookups. Save errors surface as std::invalid_argument and read errors as
 * std::runtime_error, each naming what was being stored or read.
 */
#include "tovaline/checkpoint/checkpoint_codec.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <string>

#include "stored_text.hpp"
#include "tovaline/core/canonical_record.hpp"
#include "tovaline/core/message_text.hpp"
#include "tovaline/core/record_reader.hpp"

namespace tovaline::checkpoint {
namespace {

// Shared by json_problem and the reader's fault handler, so both word damage to a member the same
// way.
std::string member_problem(bool missing) { return missing ? "a member is missing" : "a member has the wrong type"; }

// What was wrong with a value or a row, in words that name no library.
std::string json_problem(const json::exception& error) {
    // A parse error carries the byte offset where parsing stopped, reported as, for example, "not
    // valid JSON (at byte 17)".
    if (const auto* parse = dynamic_cast<const json::parse_error*>(&error)) {
        return "not valid JSON (at byte " + std::to_string(parse->byte) + ")";
    }
    // Error id 316 is checked before the class tests below and is reported as text that is not
    // valid UTF-8.
    if (error.id == 316) return "text that is not valid UTF-8";
    // at() on an absent member throws out_of_range, so that class reads as a missing member; any
    // other json exception reads as a wrong type.
    return member_problem(dynamic_cast<const json::out_of_range*>(&error) != nullptr);
}

// A stored document, named by `where` ("checkpoint 'c' of thread 't'"). Rows
// outlive the engine that wrote them: members it does not know pass, and its
// numbers convert as json converts them (the caller's get<>), so older rows
// keep reading back. A fault tells only which kind of damage it found.
core::RecordReader stored_document(const json& document, std::string where) {
    // Unknown members are kept rather than refused, and every reader fault becomes a
    // std::runtime_error of the form "<where> is unreadable: a member is missing".
    return core::RecordReader(document, std::move(where),
                              {.refuse_unknown = false, .fail = [](const core::ReadFault& fault) {
                                   throw std::runtime_error(std::string(fault.where) + " is unreadable: " +
                                                            member_problem(fault.kind == core::ReadFault::Kind::missing));
                               }});
}

}  // namespace

// Only the two parse exception kinds are reworded, into "checkpoint store: unreadable <what>: …";
// any other exception passes through unchanged.
json parse_stored(std::string_view text, std::string_view what) {
    try {
        return parse_tagged(text);
    } catch (const JSONTextError& error) {
        throw std::runtime_error("checkpoint store: unreadable " + std::string(what) + ": " + error.what());
    } catch (const json::exception& error) {
        throw std::runtime_error("checkpoint store: unreadable " + std::string(what) + ": " + json_problem(error));
    }
}

namespace {

// How errors name a checkpoint: "checkpoint 'c' of thread 't'". Made only
// when one is raised, not for every save.
std::string where_of(const checkpoint::Checkpoint& checkpoint) {
    return "checkpoint " + core::quote(checkpoint.id) + " of thread " + core::quote(checkpoint.thread_id);
}

// The stored text `print` gives for channel `channel`'s value; a value that
// cannot be stored is refused naming the checkpoint and channel.
template <class Print>
std::string printed_value(const checkpoint::Checkpoint& checkpoint, const std::string& channel, const Print& print) {
    // Both a json exception (such as invalid UTF-8 inside the value) and StoredTextTooDeep become
    // std::invalid_argument naming the checkpoint and channel, so the save is refused before
    // anything is written.
    try {
        return print();
    } catch (const json::exception& error) {
        throw std::invalid_argument(where_of(checkpoint) + " cannot be stored: channel " + core::quote(channel) +
                                    " holds " + json_problem(error));
    } catch (const StoredTextTooDeep& error) {
        throw std::invalid_argument(where_of(checkpoint) + ": channel " + core::quote(channel) +
                                    " cannot be stored: " + error.what());
    }
}

// The stored text of the elements [start, stop) of a channel's list: `list`
// itself, or the list `lent` holds in its place (only those elements copied).
std::string list_text(const json& list, const SharedList* lent, std::int64_t start, std::int64_t stop) {
    // With no lent list, the slice is printed straight from `list` without building a copy.
    if (!lent) return stored_elements(list, static_cast<std::size_t>(start), static_cast<std::size_t>(stop));
    json elements = json::array();
    // Only the requested range is copied into a fresh array, which is then printed as one whole
    // list.
    lent->copy_range(start, stop, elements.get_ref<json::array_t&>());
    return stored_text(elements);
}

// The document: the channels' addresses in order, then the header's members
// (printed once, by encode_checkpoint: a save that places lists prints the
// document again with their chains).
void print_document(EncodedCheckpoint& encoded, const checkpoint::Checkpoint& checkpoint) {
    // The JSON is assembled by hand so that header text already printed is reused, for example
    // {"channel_blobs":[["a","<version>"],["b","segments",<chain>]],<header members>}.
    std::string& document = encoded.document;
    document.clear();
    document.push_back('{');
    // Inline channels get no address list; the header then carries channel_values itself.
    if (!encoded.channels_inline) {
        try {
            document += "\"channel_blobs\":[";
            for (const ChannelBlob& blob : encoded.blobs) {
                // Each entry but the first is preceded by a comma, found by comparing addresses
                // with the first blob.
                if (&blob != &encoded.blobs.front()) document.push_back(',');
                document.push_back('[');
                append_stored_string(blob.channel, document);
                // The decoder tells these apart by a three-element entry whose second element is
                // "segments"; otherwise the second element is a version.
                if (blob.in_segments) {
                    document += ",\"segments\",";
                    document += stored_text(chain_json(blob.chain));
                } else {
                    document.push_back(',');
                    append_stored_string(blob.version, document);
                }
                document.push_back(']');
            }
            // The trailing comma is always followed by header members, because encode_checkpoint
            // always sets channel_versions, step and the rest.
            document += "],";
        } catch (const json::exception& error) {
            // Writing a channel name or chain can throw a json exception; it is reported against
            // the whole checkpoint, since no single channel is at fault.
            throw std::invalid_argument(where_of(checkpoint) + " cannot be stored: its state holds " + json_problem(error));
        }
    }
    document += encoded.header;
    document.push_back('}');
}

}  // namespace

// Hints are matched to channels by position in channel_values' iteration order, so
// hints.appended[i] and hints.stored_versions[i] must describe the i-th channel. Missing hints
// mean that the value is printed whole. An empty id is refused before any work.
EncodedCheckpoint encode_checkpoint(const checkpoint::Checkpoint& checkpoint, const RunSaveHints& hints) {
    if (checkpoint.id.empty()) {
        throw std::invalid_argument("save: checkpoint id is empty (thread " + core::quote(checkpoint.thread_id) + ")");
    }
    EncodedCheckpoint encoded;
    json header = json::object();
    try {
        if (checkpoint.channel_values.is_object()) {
            std::size_t position = 0;
            for (const auto& [channel, value] : checkpoint.channel_values.get_ref<const json::object_t&>()) {
                ChannelBlob blob{channel, {}, {}, false, false, -1, {}};
                // For example, with hints.appended = {5} and two channels, the first gets 5 and
                // the second gets -1.
                const std::int64_t appended = position < hints.appended.size() ? hints.appended[position] : -1;
                const SharedList* lent = lent_list(checkpoint.lent_lists, channel);
                // Segments are chosen only for lists; a non-list value with an appended hint falls
                // through to the next two branches.
                if (appended >= 0 && (lent || value.is_array())) {
                    blob.in_segments = true;
                    blob.appended = appended;
                } else if (position < hints.stored_versions.size() && !hints.stored_versions[position].empty()) {
                    blob.version = hints.stored_versions[position];
                    blob.stored = true;
                } else {
                    blob.blob = printed_value(checkpoint, channel, [&] {
                        // A lent list is printed from its own elements over its full range [0,
                        // size).
                        return lent ? list_text(value, lent, 0, lent->size()) : stored_text(value);
                    });
                    // The version is the digest of the printed text, so equal values give equal
                    // versions.
                    blob.version = core::sha256_digest(blob.blob);
                }
                encoded.blobs.push_back(std::move(blob));
                ++position;
            }
        } else {
            // Not a channel map (null, or whatever a caller put there): kept inline as it is.
            header["channel_values"] = checkpoint.channel_values;
            // This flag makes print_document omit channel_blobs, and decode_checkpoint then reads
            // channel_values back from the header.
            encoded.channels_inline = true;
        }
        header["channel_versions"] = checkpoint.channel_versions;
        header["current_node"] = checkpoint.current_node;
        header["next_nodes"] = checkpoint.next_nodes;
        // The phase is stored as an int32 and cast back to the enum on decode.
        header["interrupt_phase"] = static_cast<std::int32_t>(checkpoint.interrupt_phase);
        json barriers = json::object();
        // Each node's set of arrivals becomes a JSON array; decode reads it back as
        // std::set<std::string>.
        for (const auto& [node, arrived] : checkpoint.barrier_state) barriers[node] = arrived;
        header["barrier_state"] = std::move(barriers);
        header["step"] = checkpoint.step;
        header["timestamp"] = checkpoint.timestamp;
        header["schema_version"] = checkpoint.schema_version;
        try {
            // The header's members lie in the document one level down, as in the header itself.
            encoded.header = stored_text(header);
        } catch (const StoredTextTooDeep& error) {
            throw std::invalid_argument(where_of(checkpoint) + " cannot be stored: " + error.what());
        } catch (const json::exception& error) {
            throw std::invalid_argument(where_of(checkpoint) + " cannot be stored: its state holds " + json_problem(error));
        }
        // The printed header is assumed to begin with '{' and end with '}'; stripping them turns
        // {"step":3} into "step":3, ready to splice into the document.
        encoded.header.pop_back();
        encoded.header.erase(0, 1);
        // This is the first print; blobs placed in segments still have empty chains until
        // place_lists runs.
        print_document(encoded, checkpoint);
        try {
            // Metadata is printed into its own text, apart from the document; its json exceptions
            // fall to the outer catch.
            encoded.metadata = stored_text(checkpoint.metadata);
        } catch (const StoredTextTooDeep& error) {
            throw std::invalid_argument(where_of(checkpoint) + ": its metadata cannot be stored: " + error.what());
        }
    } catch (const json::exception& error) {
        throw std::invalid_argument(where_of(checkpoint) + " cannot be stored: its state or metadata holds " +
                                    json_problem(error));
    }
    return encoded;
}

// Tells whether place_lists has any channel to place.
bool has_lists(const EncodedCheckpoint& encoded) {
    return std::any_of(encoded.blobs.begin(), encoded.blobs.end(), [](const ChannelBlob& blob) { return blob.in_segments; });
}

// Requires channel_values to be an object, as it is whenever has_lists is true. A parent that is
// absent or fails to parse leaves no parent chains, so each list is placed without one.
void place_lists(EncodedCheckpoint& encoded, const checkpoint::Checkpoint& checkpoint,
                 const std::optional<std::string>& parent_document, const ChannelLineageTip& tip_of) {
    std::vector<std::pair<std::string, SegmentChain>> parent_chains;
    if (parent_document) {
        try {
            parent_chains = stored_chains(parse_tagged(*parent_document));
        } catch (const std::exception&) {
            parent_chains.clear();  // an unreadable parent: the lists are stored whole
        }
    }
    encoded.segments.clear();
    const auto& values = checkpoint.channel_values.get_ref<const json::object_t&>();
    // Values are walked in step with the blobs, which encode_checkpoint built one per member in
    // the same order. The iterator advances before the continue so that skipped blobs stay
    // aligned.
    auto value = values.begin();
    for (ChannelBlob& blob : encoded.blobs) {
        const json& list = (value++)->second;
        if (!blob.in_segments) continue;
        const SharedList* lent = lent_list(checkpoint.lent_lists, blob.channel);
        std::optional<SegmentChain> parent;
        for (const auto& [channel, chain] : parent_chains) {
            // If a channel appears twice among the parent chains, the last one wins.
            if (channel == blob.channel) parent = chain;
        }
        // The size comes from the lent list when there is one, because the channel's own value may
        // be a placeholder.
        const std::int64_t size = lent ? lent->size() : static_cast<std::int64_t>(list.size());
        ListPlacement placement = place_list(size, blob.appended, parent,
                                             [&](const std::string& lineage) { return tip_of(blob.channel, lineage); });
        blob.chain = std::move(placement.chain);
        // When place_list returns no segment, the chain alone describes the list and no elements
        // row is added.
        if (!placement.segment) continue;
        const SegmentWrite& at = *placement.segment;
        encoded.segments.push_back(SegmentRow{blob.channel, at, printed_value(checkpoint, blob.channel, [&] {
                                                  return list_text(list, lent, at.start, at.stop);
                                              })});
    }
    // The document is printed again so that segment entries carry their new chains.
    print_document(encoded, checkpoint);
}

// Versions follow the blob order; encode_checkpoint sets no version for blobs placed in segments.
std::vector<std::string> content_versions(const EncodedCheckpoint& encoded) {
    std::vector<std::string> versions;
    versions.reserve(encoded.blobs.size());
    for (const ChannelBlob& blob : encoded.blobs) versions.push_back(blob.version);
    return versions;
}

// The channel_blobs address list is resolved entry by entry; a lookup that returns nothing throws
// "refers to a missing value". With lend_lists, a list stays with its SharedList and the channel
// holds null. Parse and type errors become std::runtime_error.
checkpoint::Checkpoint decode_checkpoint(const CheckpointRow& row, const BlobLookup& blob_value,
                                         const ListLookup& list_value, bool lend_lists) {
    // The message is built only when an error is raised.
    const auto where = [&row] {
        return "checkpoint " + core::quote(row.id) + " of thread " + core::quote(row.thread_id);
    };
    checkpoint::Checkpoint checkpoint;
    checkpoint.id = row.id;
    checkpoint.thread_id = row.thread_id;
    checkpoint.parent_id = row.parent_id;
    try {
        const json document = parse_tagged(row.document);
        core::RecordReader reader = stored_document(document, where());
        // A channel_blobs member that is absent or not an array falls back to inline
        // channel_values.
        if (const std::optional<json> refs = reader.optional_value("channel_blobs"); refs && refs->is_array()) {
            checkpoint.channel_values = json::object();
            // Room for every channel first: an ordered object that grows copies
            // the members it holds, a long list read before with them.
            static_cast<json::object_t::Container&>(checkpoint.channel_values.get_ref<json::object_t&>())
                .reserve(refs->size());
            for (const json& ref : *refs) {
                // An empty entry makes at(0) throw out_of_range, which is reported as a missing
                // member.
                BlobAddress address{ref.at(0).get<std::string>(), {}, std::nullopt};
                if (ref.size() == 3 && ref.at(1) == "segments") {
                    address.chain = chain_from(ref.at(2));
                } else {
                    address.version = ref.at(1).get<std::string>();
                }
                const auto missing = [&] {
                    return std::runtime_error(where() + " refers to a missing value of channel " +
                                              core::quote(address.channel));
                };
                if (!address.chain) {
                    std::optional<json> value = blob_value(address);
                    if (!value) throw missing();
                    // A channel listed twice keeps the later value.
                    checkpoint.channel_values[address.channel] = std::move(*value);
                    continue;
                }
                std::optional<SharedList> list = list_value(address);
                if (!list) throw missing();
                if (lend_lists) {
                    // The null placeholder keeps the channel's place in the object; the list
                    // itself is found by channel name in lent_lists.
                    checkpoint.channel_values[address.channel] = nullptr;
                    checkpoint.lent_lists.emplace_back(address.channel, std::move(*list));
                } else {
                    checkpoint.channel_values[address.channel] = list->whole();
                }
            }
        } else {
            // An absent member gives null, which encode_checkpoint would keep inline again.
            checkpoint.channel_values = reader.optional_value("channel_values").value_or(json());
        }
        checkpoint.channel_versions = reader.optional_value("channel_versions").value_or(json());
        checkpoint.current_node = reader.string("current_node");
        checkpoint.next_nodes = reader.strings("next_nodes");
        checkpoint.interrupt_phase =
            static_cast<checkpoint::CheckpointPhase>(reader.value("interrupt_phase").get<std::int32_t>());
        for (const auto& [node, arrived] : reader.value("barrier_state").items()) {
            checkpoint.barrier_state[node] = arrived.get<std::set<std::string>>();
        }
        checkpoint.step = reader.value("step").get<std::int64_t>();
        checkpoint.timestamp = reader.value("timestamp").get<std::int64_t>();
        checkpoint.schema_version = reader.value("schema_version").get<std::uint32_t>();
        // Metadata is parsed from its own row text, not from the document.
        checkpoint.metadata = parse_tagged(row.metadata);
    } catch (const JSONTextError& error) {
        throw std::runtime_error(where() + " is unreadable: " + error.what());
    } catch (const json::exception& error) {
        throw std::runtime_error(where() + " is unreadable: " + json_problem(error));
    }
    return checkpoint;
}

// The task id and path are not stored; decode_write gets them back as arguments.
std::string encode_write(const checkpoint::PendingWrite& write) {
    const std::string what = "pending write of task " + core::quote(write.task_id) + " of node " + core::quote(write.node_name);
    try {
        json document = json::object();
        document["node_name"] = write.node_name;
        document["writes"] = write.writes;
        document["command"] = write.command;
        document["sends"] = write.sends;
        document["step"] = write.step;
        document["timestamp"] = write.timestamp;
        return stored_text(document);
    } catch (const json::exception& error) {
        throw std::invalid_argument(what + " cannot be stored: it holds " + json_problem(error));
    } catch (const StoredTextTooDeep& error) {
        throw std::invalid_argument(what + " cannot be stored: " + error.what());
    }
}

// node_name, step and timestamp are required, while absent writes, command or sends read back as
// null.
checkpoint::PendingWrite decode_write(std::string task_id, std::string task_path, std::string_view document_text) {
    checkpoint::PendingWrite write;
    write.task_id = std::move(task_id);
    write.task_path = std::move(task_path);
    try {
        const json document = parse_tagged(document_text);
        core::RecordReader reader = stored_document(document, "pending write of task " + core::quote(write.task_id));
        write.node_name = reader.string("node_name");
        write.writes = reader.optional_value("writes").value_or(json());
        write.command = reader.optional_value("command").value_or(json());
        write.sends = reader.optional_value("sends").value_or(json());
        write.step = reader.value("step").get<std::int64_t>();
        write.timestamp = reader.value("timestamp").get<std::int64_t>();
    } catch (const JSONTextError& error) {
        throw std::runtime_error("pending write of task '" + write.task_id + "' is unreadable: " + error.what());
    } catch (const json::exception& error) {
        throw std::runtime_error("pending write of task " + core::quote(write.task_id) + " is unreadable: " +
                                 json_problem(error));
    }
    return write;
}

// Zero passes; only a negative limit is refused, as in "list: limit must be non-negative".
void check_limit(int limit, std::string_view operation) {
    if (limit < 0) throw std::invalid_argument(std::string(operation) + ": limit must be non-negative");
}

}  // namespace tovaline::checkpoint
