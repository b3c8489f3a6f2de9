#pragma once
// The form chat messages take in a graph's "messages" channel (a list of these
// objects), shared by the built-in agent nodes and GraphState.get_messages:
//
//   {"role": "assistant", "content": "...",
//    "tool_calls": [{"id": "...", "name": "...", "arguments": "<JSON text>"}],
//    "tool_call_id": "...", "tool_name": "...", "image_urls": ["..."]}
//
// Only "role" and "content" are always written; the other members only when they
// are not empty. On reading, a missing member is empty and a non-string value is
// taken as its JSON text.

#include <cstddef>

#include "tovaline/core/json.hpp"
#include "tovaline/model/chat.hpp"

namespace tovaline::model {

// The channel the built-in nodes read and append to.
inline constexpr const char* MESSAGES_CHANNEL = "messages";

// std::runtime_error naming messages[index] when `item` is not an object.
ChatMessage message_from_json(const json& item, std::size_t index);
json message_to_json(const ChatMessage& message);

}  // namespace tovaline::model
