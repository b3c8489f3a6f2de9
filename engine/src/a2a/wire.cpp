#include "tovaline/a2a/wire.hpp"

#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace tovaline::a2a {

namespace {

[[noreturn]] void malformed(const std::string& where, std::string_view what) {
    throw std::runtime_error("A2A reply: " + where + " " + std::string(what));
}

std::string path(const std::string& where, std::string_view name) { return where + "." + std::string(name); }

std::string path(const std::string& where, std::size_t index) { return where + "[" + std::to_string(index) + "]"; }

const json& object_at(const json& value, const std::string& where) {
    if (!value.is_object()) malformed(where, "must be an object");
    return value;
}

// An optional member: absent or null reads as nullopt, any other non-string fails.
std::optional<std::string> optional_text(const json& object, std::string_view name, const std::string& where) {
    const json& value = member(object, name);
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) malformed(path(where, name), "must be a string");
    return value.get<std::string>();
}

std::string text(const json& object, std::string_view name, const std::string& where) {
    return optional_text(object, name, where).value_or(std::string());
}

bool flag(const json& object, std::string_view name, const std::string& where) {
    const json& value = member(object, name);
    if (value.is_null()) return false;
    if (!value.is_boolean()) malformed(path(where, name), "must be true or false");
    return value.get<bool>();
}

// An array member; absent or null reads as an empty array.
const json& array(const json& object, std::string_view name, const std::string& where) {
    static const json empty = json::array();
    const json& value = member(object, name);
    if (value.is_null()) return empty;
    if (!value.is_array()) malformed(path(where, name), "must be an array");
    return value;
}

std::vector<std::string> texts(const json& object, std::string_view name, const std::string& where) {
    const json& items = array(object, name, where);
    const std::string at = path(where, name);
    std::vector<std::string> out;
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!items[i].is_string()) malformed(path(at, i), "must be a string");
        out.push_back(items[i].get<std::string>());
    }
    return out;
}

template <class Record, class Read>
std::vector<Record> records(const json& object, std::string_view name, const std::string& where, Read read) {
    const json& items = array(object, name, where);
    const std::string at = path(where, name);
    std::vector<Record> out;
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) out.push_back(read(items[i], path(at, i)));
    return out;
}

Role role_from(const json& object, const std::string& where) {
    const std::string name = text(object, "role", where);
    if (name == "user") return Role::User;
    if (name == "agent") return Role::Agent;
    malformed(path(where, "role"), "must be \"user\" or \"agent\"");
}

Artifact artifact_from_json(const json& value, const std::string& where) {
    const json& object = object_at(value, where);
    Artifact artifact;
    artifact.artifact_id = text(object, "artifactId", where);
    artifact.parts = records<Part>(object, "parts", where, part_from_json);
    artifact.name = optional_text(object, "name", where);
    artifact.description = optional_text(object, "description", where);
    artifact.metadata = member(object, "metadata");
    return artifact;
}

// The skill's id: what a caller names the skill by.
std::string skill_id(const json& value, const std::string& where) {
    return text(object_at(value, where), "id", where);
}

}  // namespace

json part_to_json(const Part& part) {
    json out = {{"kind", part.kind}};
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
    if (message.task_id) out["taskId"] = *message.task_id;
    if (message.context_id) out["contextId"] = *message.context_id;
    if (!message.reference_task_ids.empty()) out["referenceTaskIds"] = message.reference_task_ids;
    if (!message.extensions.empty()) out["extensions"] = message.extensions;
    if (!message.metadata.is_null()) out["metadata"] = message.metadata;
    return out;
}

Part part_from_json(const json& value, const std::string& where) {
    const json& object = object_at(value, where);
    Part part;
    part.kind = text(object, "kind", where);
    part.text = text(object, "text", where);
    part.file = member(object, "file");
    part.data = member(object, "data");
    part.metadata = member(object, "metadata");
    return part;
}

Message message_from_json(const json& value, const std::string& where) {
    const json& object = object_at(value, where);
    Message message;
    message.message_id = text(object, "messageId", where);
    message.role = role_from(object, where);
    message.parts = records<Part>(object, "parts", where, part_from_json);
    message.task_id = optional_text(object, "taskId", where);
    message.context_id = optional_text(object, "contextId", where);
    message.reference_task_ids = texts(object, "referenceTaskIds", where);
    message.extensions = texts(object, "extensions", where);
    message.metadata = member(object, "metadata");
    message.kind = optional_text(object, "kind", where).value_or("message");
    return message;
}

Task task_from_json(const json& value, const std::string& where) {
    const json& object = object_at(value, where);
    Task task;
    task.id = text(object, "id", where);
    task.context_id = text(object, "contextId", where);
    const std::string status_at = path(where, "status");
    const json& status = object_at(member(object, "status"), status_at);
    task.status.state = task_state_from_string(text(status, "state", status_at));
    if (const json& message = member(status, "message"); !message.is_null())
        task.status.message = message_from_json(message, path(status_at, "message"));
    task.status.timestamp = optional_text(status, "timestamp", status_at);
    task.artifacts = records<Artifact>(object, "artifacts", where, artifact_from_json);
    task.history = records<Message>(object, "history", where, message_from_json);
    task.metadata = member(object, "metadata");
    task.kind = optional_text(object, "kind", where).value_or("task");
    return task;
}

AgentCard agent_card_from_json(const json& value, const std::string& where) {
    const json& object = object_at(value, where);
    AgentCard card;
    card.name = text(object, "name", where);
    card.description = text(object, "description", where);
    card.url = text(object, "url", where);
    card.version = text(object, "version", where);
    card.protocol_version = text(object, "protocolVersion", where);
    card.preferred_transport = optional_text(object, "preferredTransport", where).value_or("JSONRPC");
    card.default_input_modes = texts(object, "defaultInputModes", where);
    card.default_output_modes = texts(object, "defaultOutputModes", where);
    if (const json& capabilities = member(object, "capabilities"); !capabilities.is_null()) {
        const std::string at = path(where, "capabilities");
        object_at(capabilities, at);
        card.streaming = flag(capabilities, "streaming", at);
        card.push_notifications = flag(capabilities, "pushNotifications", at);
    }
    card.skills = records<std::string>(object, "skills", where, skill_id);
    card.raw = object;
    return card;
}

}  // namespace tovaline::a2a
