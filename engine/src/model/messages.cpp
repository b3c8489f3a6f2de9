/*
 * Converts chat messages between JSON objects and ChatMessage. Reading is lenient about field
 * types, and writing leaves out optional fields that are empty.
 */
#include "tovaline/model/messages.hpp"

#include <stdexcept>
#include <string>

#include "tovaline/core/message_text.hpp"

namespace tovaline::model {

namespace {

std::string text_of(const json& value) {
    // Null reads as an empty string, a string as its text, and any other value as its JSON dump;
    // for example, 42 becomes "42".
    if (value.is_null()) return {};
    return value.is_string() ? value.get<std::string>() : value.dump();
}

const json& array_member(const json& item, const char* name) {
    // The function returns a reference, so the fallback is a static empty array rather than a
    // temporary; a member that is not an array yields zero loop iterations.
    static const json empty = json::array();
    const json& value = member(item, name);
    return value.is_array() ? value : empty;
}

}  // namespace

ChatMessage message_from_json(const json& item, std::size_t index) {
    if (!item.is_object()) {
        // `index` serves only this message, so callers can name the offending position in their
        // list.
        throw std::runtime_error("messages[" + std::to_string(index) + "] is " +
                                 core::with_article(item.type_name()) + ", not a message object");
    }
    ChatMessage message;
    message.role = text_of(member(item, "role"));
    message.content = text_of(member(item, "content"));
    for (const auto& call : array_member(item, "tool_calls")) {
        message.tool_calls.push_back(
            ToolCall{text_of(member(call, "id")), text_of(member(call, "name")), text_of(member(call, "arguments"))});
    }
    message.tool_call_id = text_of(member(item, "tool_call_id"));
    message.tool_name = text_of(member(item, "tool_name"));
    for (const auto& url : array_member(item, "image_urls")) message.image_urls.push_back(text_of(url));
    return message;
}

json message_to_json(const ChatMessage& message) {
    // Role and content are always written, even when empty; the other fields appear only when
    // non-empty, so a message without tool calls has no "tool_calls" key.
    json out{{"role", message.role}, {"content", message.content}};
    if (!message.tool_calls.empty()) {
        json calls = json::array();
        for (const auto& call : message.tool_calls) {
            calls.push_back({{"id", call.id}, {"name", call.name}, {"arguments", call.arguments}});
        }
        out["tool_calls"] = std::move(calls);
    }
    if (!message.tool_call_id.empty()) out["tool_call_id"] = message.tool_call_id;
    if (!message.tool_name.empty()) out["tool_name"] = message.tool_name;
    if (!message.image_urls.empty()) out["image_urls"] = message.image_urls;
    return out;
}

}  // namespace tovaline::model
