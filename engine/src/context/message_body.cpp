/*
 * Converts a chat message to and from the JSON body used inside sealed records. message_body
 * always writes every field, empty ones included. read_message reads each field back by name,
 * reads the tool calls one object at a time, and calls finish on each reader once its last field
 * is read. The two functions must name the same fields, so a field added to one has to be added to
 * the other.
 */
#include "message_body.hpp"

namespace tovaline::context::detail {

json message_body(const model::ChatMessage& message) {
    json tool_calls = json::array();
    for (const model::ToolCall& call : message.tool_calls) {
        // Each tool call becomes an object with id, name and arguments, and the arguments are kept
        // as a string.
        tool_calls.push_back({{"id", call.id}, {"name", call.name}, {"arguments", call.arguments}});
    }
    return {
        {"role", message.role},
        {"content", message.content},
        {"tool_calls", std::move(tool_calls)},
        {"tool_call_id", message.tool_call_id},
        {"tool_name", message.tool_name},
        {"provider_annotation", message.provider_annotation},
        {"annotation_kind", message.annotation_kind},
        {"annotation_flags", message.annotation_flags},
        {"image_urls", message.image_urls},
    };
}

model::ChatMessage read_message(const json& body) {
    core::RecordReader reader(body, "chat message");
    model::ChatMessage message;
    message.role = reader.string("role");
    message.content = reader.string("content");
    // Tool calls are appended in array order, which keeps the order message_body wrote.
    for (const json& item : reader.array("tool_calls")) {
        core::RecordReader call(item, "tool call");
        model::ToolCall& added = message.tool_calls.emplace_back();
        added.id = call.string("id");
        added.name = call.string("name");
        added.arguments = call.string("arguments");
        call.finish();
    }
    message.tool_call_id = reader.string("tool_call_id");
    message.tool_name = reader.string("tool_name");
    message.provider_annotation = reader.string("provider_annotation");
    // The annotation kind and flags are read back as 8-bit unsigned values.
    message.annotation_kind = reader.u8("annotation_kind");
    message.annotation_flags = reader.u8("annotation_flags");
    message.image_urls = reader.strings("image_urls");
    reader.finish();
    return message;
}

}  // namespace tovaline::context::detail
