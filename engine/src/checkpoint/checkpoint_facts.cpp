/*
 * Reads and writes the known members of checkpoint metadata as typed fields. read is lenient: a
 * member of the wrong type is simply not set. write_to merges the set fields into existing
 * metadata and leaves all other members in place.
 */
#include "tovaline/checkpoint/checkpoint_facts.hpp"

namespace tovaline::checkpoint {

namespace {

constexpr const char* kSource = "source";
constexpr const char* kGlobalVersion = "global_version";
constexpr const char* kSends = "sends";
constexpr const char* kPausedTask = "paused_task";
constexpr const char* kNestedPause = "subgraph";
constexpr const char* kNestedNode = "node";
constexpr const char* kNestedCheckpoint = "checkpoint_id";
constexpr const char* kForkedFrom = "forked_from";

}  // namespace

CheckpointFacts CheckpointFacts::read(const json& metadata) {
    CheckpointFacts facts;
    if (const json& source = member(metadata, kSource); source.is_string()) facts.source = source.get<std::string>();
    facts.global_version = member(metadata, kGlobalVersion);
    // Sends are copied whenever present, whatever their type.
    if (metadata.is_object() && metadata.contains(kSends)) facts.sends = metadata.at(kSends);
    // Only an unsigned number is taken; negative or fractional values leave paused_task unset.
    if (const json& paused = member(metadata, kPausedTask); paused.is_number_unsigned()) {
        facts.paused_task = paused.get<std::size_t>();
    }
    const json& nested = member(metadata, kNestedPause);
    const json& node = member(nested, kNestedNode);
    const json& id = member(nested, kNestedCheckpoint);
    // Both node and checkpoint id must be strings, or there is no nested pause.
    if (node.is_string() && id.is_string()) facts.nested_pause = NestedPause{node.get<std::string>(), id.get<std::string>()};
    if (const json& from = member(metadata, kForkedFrom); from.is_string()) facts.forked_from = from.get<std::string>();
    return facts;
}

void CheckpointFacts::write_to(json& metadata) const {
    // Metadata that is not an object is replaced by an empty one before members are written.
    if (!metadata.is_object()) metadata = json::object();
    if (!source.empty()) metadata[kSource] = source;
    if (!global_version.is_null()) metadata[kGlobalVersion] = global_version;
    if (sends) metadata[kSends] = *sends;
    if (paused_task) metadata[kPausedTask] = *paused_task;
    if (nested_pause) {
        json& nested = metadata[kNestedPause];
        // Other members already in the nested object are kept; only node and checkpoint_id are
        // set.
        if (!nested.is_object()) nested = json::object();
        nested[kNestedNode] = nested_pause->node;
        nested[kNestedCheckpoint] = nested_pause->checkpoint_id;
    }
    if (forked_from) metadata[kForkedFrom] = *forked_from;
}

}  // namespace tovaline::checkpoint
