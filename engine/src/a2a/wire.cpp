/*
 * Reads A2A replies into parts, messages, tasks, artifacts and agent cards, and writes parts and
 * messages back to JSON. Each record is read through a lenient RecordReader: unknown members pass,
 * a null member counts as absent, and a fault becomes a std::runtime_error naming the dotted and
 * indexed path where it occurred. Small helpers give absent members a default, and records() reads
 * an optional array one element at a time, extending the path for each. The writers emit an
 * optional member only when it holds a value.
 */
#include "tovaline/a2a/wire.hpp"

#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "tovaline/core/record_reader.hpp"

namespace tovaline::a2a {

namespace {

// Every parse failure ends here, so callers see one error type that begins with "A2A reply:" and
// then gives the path and the problem.
[[noreturn]] void malformed(const std::string& where, std::string_view what) {
    throw std::runtime_error("A2A reply: " + where + " " + std::string(what));
}

// Builds the location shown in errors: path("result", "history") gives "result.history", and the
// index overload then gives "result.history[3]".
std::string path(const std::string& where, std::string_view name) { return where + "." + std::string(name); }

std::string path(const std::string& where, std::size_t index) { return where + "[" + std::to_string(index) + "]"; }

// Replies grow members over protocol versions: unknown ones pass, and a null
// member reads as an absent one, whose default the reading code names.
[[noreturn]] void refuse_reply(const core::ReadFault& fault) {
    // The location is built from the record's path, then the member name, then the element index.
    std::string at(fault.where);
    if (!fault.name.empty()) at = path(at, fault.name);
    if (fault.index) at = path(at, *fault.index);
    // A refused value carries its own explanation, such as the one role_from gives.
    if (fault.kind == core::ReadFault::Kind::refused) malformed(at, fault.problem);
    // A fault with an element index is reported as needing a string; otherwise the shape the
    // member was expected to have is named.
    malformed(at, core::must_be(fault.index ? core::JSONShape::string : fault.expected));
}

core::RecordReader reader_of(const json& value, const std::string& where) {
    // Every record in this file is read with the same options, so each fault goes through
    // refuse_reply.
    return core::RecordReader(value, where, {.refuse_unknown = false, .null_is_absent = true, .fail = refuse_reply});
}

// An absent or null member reads as the empty string.
std::string text(core::RecordReader& reader, std::string_view name) { return reader.optional_string(name).value_or(""); }

// Absent becomes a null json, which the writers below then leave out.
json any(core::RecordReader& reader, std::string_view name) { return reader.optional_value(name).value_or(json()); }

std::vector<std::string> texts(core::RecordReader& reader, std::string_view name) {
    return reader.optional_strings(name).value_or(std::vector<std::string>{});
}

template <class Record, class Read>
std::vector<Record> records(core::RecordReader& reader, std::string_view name, const std::string& where, Read read) {
    std::vector<Record> out;
    // A missing or null array gives an empty vector; otherwise each element is read by `read` at a
    // path such as "result.artifacts[0]".
    const json* items = reader.optional_array(name);
    if (items == nullptr) return out;
    const std::string at = path(where, name);
    out.reserve(items->size());
    for (std::size_t i = 0; i < items->size(); ++i) out.push_back(read((*items)[i], path(at, i)));
    return out;
}

// A missing role reads as "" and is refused like any other word.
Role role_from(core::RecordReader& reader) {
    const std::string name = text(reader, "role");
    if (name == "user") return Role::User;
    if (name == "agent") return Role::Agent;
    reader.refuse("role", "must be \"user\" or \"agent\"");
}

Artifact artifact_from_json(const json& value, const std::string& where) {
    core::RecordReader reader = reader_of(value, where);
    Artifact artifact;
    artifact.artifact_id = text(reader, "artifactId");
    artifact.parts = records<Part>(reader, "parts", where, part_from_json);
    artifact.name = reader.optional_string("name");
    artifact.description = reader.optional_string("description");
    artifact.metadata = any(reader, "metadata");
    return artifact;
}

// The skill's id: what a caller names the skill by.
std::string skill_id(const json& value, const std::string& where) {
    core::RecordReader reader = reader_of(value, where);
    return text(reader, "id");
}

}  // namespace

json part_to_json(const Part& part) {
    json out = {{"kind", part.kind}};
    // The text goes out only for a "text" part; file, data and metadata go out only when they are
    // not null.
    if (part.kind == "text") out["text"] = part.text;
    if (!part.file.is_null()) out["file"] = part.file;
    if (!part.data.is_null()) out["data"] = part.data;
    if (!part.metadata.is_null()) out["metadata"] = part.metadata;
    return out;
}

json message_to_json(const Message& message) {
    json parts = json::array();
    for (const Part& part : message.parts) parts.push_back(part_to_json(part));
    json out = {{"kind", message.kind},
                {"messageId", message.message_id},
                {"role", message.role == Role::Agent ? "agent" : "user"},
                {"parts", std::move(parts)}};
    // Optional members are written only when they are set or non-empty, so a member that was
    // absent stays absent on the wire.
    if (message.task_id) out["taskId"] = *message.task_id;
    if (message.context_id) out["contextId"] = *message.context_id;
    if (!message.reference_task_ids.empty()) out["referenceTaskIds"] = message.reference_task_ids;
    if (!message.extensions.empty()) out["extensions"] = message.extensions;
    if (!message.metadata.is_null()) out["metadata"] = message.metadata;
    return out;
}

Part part_from_json(const json& value, const std::string& where) {
    core::RecordReader reader = reader_of(value, where);
    Part part;
    part.kind = text(reader, "kind");
    part.text = text(reader, "text");
    part.file = any(reader, "file");
    part.data = any(reader, "data");
    part.metadata = any(reader, "metadata");
    return part;
}

Message message_from_json(const json& value, const std::string& where) {
    core::RecordReader reader = reader_of(value, where);
    Message message;
    message.message_id = text(reader, "messageId");
    message.role = role_from(reader);
    message.parts = records<Part>(reader, "parts", where, part_from_json);
    message.task_id = reader.optional_string("taskId");
    message.context_id = reader.optional_string("contextId");
    message.reference_task_ids = texts(reader, "referenceTaskIds");
    message.extensions = texts(reader, "extensions");
    message.metadata = any(reader, "metadata");
    // An absent kind defaults to "message".
    message.kind = reader.optional_string("kind").value_or("message");
    return message;
}

Task task_from_json(const json& value, const std::string& where) {
    core::RecordReader reader = reader_of(value, where);
    Task task;
    task.id = text(reader, "id");
    task.context_id = text(reader, "contextId");
    const std::string status_at = path(where, "status");
    // The status is read with object() rather than optional_object(), and its own reader reports
    // faults under "where.status".
    core::RecordReader status = reader.nested(reader.object("status"), status_at);
    // An unrecognised or absent state becomes TaskState::Unknown rather than an error.
    task.status.state = task_state_from_string(text(status, "state"));
    if (const json* message = status.optional_object("message"))
        task.status.message = message_from_json(*message, path(status_at, "message"));
    task.status.timestamp = status.optional_string("timestamp");
    task.artifacts = records<Artifact>(reader, "artifacts", where, artifact_from_json);
    task.history = records<Message>(reader, "history", where, message_from_json);
    task.metadata = any(reader, "metadata");
    task.kind = reader.optional_string("kind").value_or("task");
    return task;
}

AgentCard agent_card_from_json(const json& value, const std::string& where) {
    core::RecordReader reader = reader_of(value, where);
    AgentCard card;
    card.name = text(reader, "name");
    card.description = text(reader, "description");
    card.url = text(reader, "url");
    card.version = text(reader, "version");
    card.protocol_version = text(reader, "protocolVersion");
    // A card that names no transport is taken to speak JSON-RPC.
    card.preferred_transport = reader.optional_string("preferredTransport").value_or("JSONRPC");
    card.default_input_modes = texts(reader, "defaultInputModes");
    card.default_output_modes = texts(reader, "defaultOutputModes");
    // With no capabilities object the two flags are left as they are; with one, each absent flag
    // reads as false.
    if (const json* capabilities = reader.optional_object("capabilities")) {
        core::RecordReader flags = reader.nested(*capabilities, path(where, "capabilities"));
        card.streaming = flags.optional_boolean("streaming").value_or(false);
        card.push_notifications = flags.optional_boolean("pushNotifications").value_or(false);
    }
    // Only the id of each skill is kept.
    card.skills = records<std::string>(reader, "skills", where, skill_id);
    // The whole card is kept as well, so members not read here, such as additionalInterfaces, stay
    // reachable.
    card.raw = value;
    return card;
}

}  // namespace tovaline::a2a
