#include "tovaline/checkpoint/checkpoint_codec.hpp"

#include <openssl/evp.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "tovaline/core/json_depth.hpp"
#include "tovaline/core/message_text.hpp"
#include "tovaline/core/record_reader.hpp"

namespace tovaline::checkpoint {
namespace {

// JSON has no NaN or infinities: stored text spells a non-finite float as the
// one-member object {"$tovaline_float": "NaN" | "Infinity" | "-Infinity"}, and
// wraps a value's own one-member object under either tag as
// {"$tovaline_object": {...}}, so reading back gives every value exactly. Rows
// written before this form hold no tags and read back as they were.
constexpr const char* kFloatTag = "$tovaline_float";
constexpr const char* kObjectTag = "$tovaline_object";
constexpr std::string_view kTagPrefix = "$tovaline_";

bool is_tagged(const json& value) {
    return value.is_object() && value.size() == 1 && (value.contains(kFloatTag) || value.contains(kObjectTag));
}

// True when the value needs no tag anywhere (the common case: stored as it is).
bool plain(const json& value) {
    if (value.is_number_float()) return std::isfinite(value.get<double>());
    if (is_tagged(value)) return false;
    if (value.is_structured()) {
        for (const json& item : value) {
            if (!plain(item)) return false;
        }
    }
    return true;
}

json tagged(const json& value) {
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (std::isfinite(number)) return value;
        return json{{kFloatTag, std::isnan(number) ? "NaN" : number > 0 ? "Infinity" : "-Infinity"}};
    }
    if (value.is_array()) {
        json out = json::array();
        for (const json& item : value) out.push_back(tagged(item));
        return out;
    }
    if (value.is_object()) {
        json out = json::object();
        for (const auto& [name, item] : value.items()) out[name] = tagged(item);
        return is_tagged(value) ? json{{kObjectTag, std::move(out)}} : out;
    }
    return value;
}

std::optional<double> non_finite_named(const std::string& text) {
    const double infinity = std::numeric_limits<double>::infinity();
    if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (text == "Infinity") return infinity;
    if (text == "-Infinity") return -infinity;
    return std::nullopt;
}

void untag(json& value) {
    if (!value.is_structured()) return;
    if (value.is_object() && value.size() == 1) {
        if (const auto found = value.find(kFloatTag); found != value.end() && found->is_string()) {
            if (const std::optional<double> number = non_finite_named(found->get_ref<const std::string&>())) {
                value = *number;
                return;
            }
        }
        if (const auto found = value.find(kObjectTag); found != value.end() && found->is_object()) {
            json inner = std::move(*found);
            for (auto& [name, item] : inner.items()) untag(item);
            value = std::move(inner);
            return;
        }
    }
    for (json& item : value) untag(item);
}

// How deep stored text may nest. A value nests at most kMaxJsonDepth levels
// (refused where values enter the engine); the tags above add at most one level
// per level of the value, plus one for a float's, and the records around a
// value a few of their own (a pending write's {"command": {"updates": [{"value":
// ...}]}}, a Send's input in {"sends": [{"input": ...}]}).
constexpr std::size_t kEnvelopeDepth = 4;
constexpr std::size_t kMaxStoredDepth = 2 * kMaxJsonDepth + 1 + kEnvelopeDepth;
// A row may bundle stored texts in an array of its own (PostgreSQL's channel
// values: [[channel, version, value], ...]).
constexpr std::size_t kMaxRowDepth = kMaxStoredDepth + 2;

// Refuses at the write the text no reader would take back.
void check_depth(const std::string& text, const std::string& what) {
    if (nests_deeper_than(text, kMaxStoredDepth)) {
        throw std::invalid_argument(what + " cannot be stored: it nests deeper than " +
                                    std::to_string(kMaxStoredDepth) + " levels as stored");
    }
}

// Text of a value as stored: exact (member order kept, non-finite floats
// tagged); invalid UTF-8 refused.
std::string stored_text(const json& value) { return plain(value) ? value.dump() : tagged(value).dump(); }

// The value of stored text, tags undone; json's own exceptions when damaged.
json parse_tagged(std::string_view text) {
    json value = parse_json(text, kMaxRowDepth);
    if (text.find(kTagPrefix) != std::string_view::npos) untag(value);
    return value;
}

std::string member_problem(bool missing) { return missing ? "a member is missing" : "a member has the wrong type"; }

// What was wrong with a value or a row, in words that name no library.
std::string json_problem(const json::exception& error) {
    if (const auto* parse = dynamic_cast<const json::parse_error*>(&error)) {
        return "not valid JSON (at byte " + std::to_string(parse->byte) + ")";
    }
    if (error.id == 316) return "text that is not valid UTF-8";
    return member_problem(dynamic_cast<const json::out_of_range*>(&error) != nullptr);
}

// A stored document, named by `where` ("checkpoint 'c' of thread 't'"). Rows
// outlive the engine that wrote them: members it does not know pass, and its
// numbers convert as json converts them (the caller's get<>), so older rows
// keep reading back. A fault tells only which kind of damage it found.
core::RecordReader stored_document(const json& document, std::string where) {
    return core::RecordReader(document, std::move(where),
                              {.refuse_unknown = false, .fail = [](const core::ReadFault& fault) {
                                   throw std::runtime_error(std::string(fault.where) + " is unreadable: " +
                                                            member_problem(fault.kind == core::ReadFault::Kind::missing));
                               }});
}

std::string content_version(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("checkpoint store: cannot compute a content digest");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string version = "sha256:";
    for (unsigned int i = 0; i < size; ++i) {
        version += kHex[digest[i] >> 4];
        version += kHex[digest[i] & 0x0f];
    }
    return version;
}

}  // namespace

json parse_stored(std::string_view text, std::string_view what) {
    try {
        return parse_tagged(text);
    } catch (const JSONTextError& error) {
        throw std::runtime_error("checkpoint store: unreadable " + std::string(what) + ": " + error.what());
    } catch (const json::exception& error) {
        throw std::runtime_error("checkpoint store: unreadable " + std::string(what) + ": " + json_problem(error));
    }
}

EncodedCheckpoint encode_checkpoint(const checkpoint::Checkpoint& checkpoint) {
    if (checkpoint.id.empty()) {
        throw std::invalid_argument("save: checkpoint id is empty (thread " + core::quote(checkpoint.thread_id) + ")");
    }
    EncodedCheckpoint encoded;
    json document = json::object();
    try {
        if (checkpoint.channel_values.is_object()) {
            json addresses = json::array();
            for (const auto& [channel, value] : checkpoint.channel_values.items()) {
                ChannelBlob blob{channel, {}, {}};
                try {
                    blob.blob = stored_text(value);
                } catch (const json::exception& error) {
                    throw std::invalid_argument("checkpoint " + core::quote(checkpoint.id) + " of thread " +
                                                core::quote(checkpoint.thread_id) + " cannot be stored: channel " +
                                                core::quote(channel) + " holds " + json_problem(error));
                }
                blob.version = content_version(blob.blob);
                addresses.push_back(json::array({blob.channel, blob.version}));
                encoded.blobs.push_back(std::move(blob));
            }
            document["channel_blobs"] = std::move(addresses);
        } else {
            // Not a channel map (null, or whatever a caller put there): kept inline as it is.
            document["channel_values"] = checkpoint.channel_values;
        }
        document["channel_versions"] = checkpoint.channel_versions;
        document["current_node"] = checkpoint.current_node;
        document["next_nodes"] = checkpoint.next_nodes;
        document["interrupt_phase"] = static_cast<std::int32_t>(checkpoint.interrupt_phase);
        json barriers = json::object();
        for (const auto& [node, arrived] : checkpoint.barrier_state) barriers[node] = arrived;
        document["barrier_state"] = std::move(barriers);
        document["step"] = checkpoint.step;
        document["timestamp"] = checkpoint.timestamp;
        document["schema_version"] = checkpoint.schema_version;
        encoded.document = stored_text(document);
        encoded.metadata = stored_text(checkpoint.metadata);
    } catch (const json::exception& error) {
        throw std::invalid_argument("checkpoint " + core::quote(checkpoint.id) + " of thread " +
                                    core::quote(checkpoint.thread_id) +
                                    " cannot be stored: its state or metadata holds " + json_problem(error));
    }
    const std::string where = "checkpoint " + core::quote(checkpoint.id) + " of thread " + core::quote(checkpoint.thread_id);
    for (const ChannelBlob& blob : encoded.blobs) check_depth(blob.blob, where + ": channel " + core::quote(blob.channel));
    check_depth(encoded.document, where);
    check_depth(encoded.metadata, where + ": its metadata");
    return encoded;
}

checkpoint::Checkpoint decode_checkpoint(const CheckpointRow& row, const BlobLookup& blob_value) {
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
        if (const std::optional<json> refs = reader.optional_value("channel_blobs"); refs && refs->is_array()) {
            checkpoint.channel_values = json::object();
            for (const json& ref : *refs) {
                BlobAddress address{ref.at(0).get<std::string>(), ref.at(1).get<std::string>()};
                std::optional<json> value = blob_value(address);
                if (!value) {
                    throw std::runtime_error(where() + " refers to a missing value of channel " +
                                             core::quote(address.channel));
                }
                checkpoint.channel_values[address.channel] = std::move(*value);
            }
        } else {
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
        checkpoint.metadata = parse_tagged(row.metadata);
    } catch (const JSONTextError& error) {
        throw std::runtime_error(where() + " is unreadable: " + error.what());
    } catch (const json::exception& error) {
        throw std::runtime_error(where() + " is unreadable: " + json_problem(error));
    }
    return checkpoint;
}

std::string encode_write(const checkpoint::PendingWrite& write) {
    std::string text;
    try {
        json document = json::object();
        document["node_name"] = write.node_name;
        document["writes"] = write.writes;
        document["command"] = write.command;
        document["sends"] = write.sends;
        document["step"] = write.step;
        document["timestamp"] = write.timestamp;
        text = stored_text(document);
    } catch (const json::exception& error) {
        throw std::invalid_argument("pending write of task " + core::quote(write.task_id) + " of node " +
                                    core::quote(write.node_name) +
                                    " cannot be stored: it holds " + json_problem(error));
    }
    check_depth(text, "pending write of task " + core::quote(write.task_id) + " of node " + core::quote(write.node_name));
    return text;
}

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

void check_limit(int limit, std::string_view operation) {
    if (limit < 0) throw std::invalid_argument(std::string(operation) + ": limit must be non-negative");
}

}  // namespace tovaline::checkpoint
