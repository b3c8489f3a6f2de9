#pragma once
// The chat records every provider call carries: the request (CompletionParams:
// model, conversation, offered tools, sampling settings) and the reply
// (ChatCompletion: message, stop reason, token usage).
//
// Plain value types with member-wise copy and move. No comparison or stream
// operators on purpose: the Python list classes over vectors of these records
// must not grow equality-based members (count, remove, ==).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tovaline/core/json.hpp"

namespace tovaline::core {
class CancelToken;
}  // namespace tovaline::core

namespace tovaline::model {

// One tool invocation that a model asked for.
struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments;  // the invocation's arguments as text (normally JSON)
};

// One message of a conversation.
struct ChatMessage {
    std::string role;
    std::string content;
    std::vector<ToolCall> tool_calls;
    std::string tool_call_id;
    std::string tool_name;
    // Engine-side annotations that Python never sees; every copy carries them.
    std::string provider_annotation;
    std::uint8_t annotation_kind = 0;
    std::uint8_t annotation_flags = 0;
    std::vector<std::string> image_urls;
};

// One tool definition offered to a model.
struct ChatTool {
    std::string name;
    std::string description;
    json parameters;  // JSON Schema of the arguments; null when none was given
};

// A completion request.
struct CompletionParams {
    std::string model;
    std::vector<ChatMessage> messages;
    std::vector<ChatTool> tools;
    float temperature = 0.7F;
    std::int32_t max_tokens = -1;  // -1: the provider's default
    // Set by the engine for a call made inside a run: providers that wait (rate
    // limits, network) stop waiting once it is cancelled. Shared by copies.
    std::shared_ptr<core::CancelToken> cancel_token;
    // Provider-specific request members, merged by providers that understand them.
    json provider_options;
    std::int32_t timeout_seconds = -1;  // -1: the provider's default
};

// A completion reply.
struct ChatCompletion {
    struct Usage {
        std::int32_t prompt_tokens = 0;
        std::int32_t completion_tokens = 0;
        std::int32_t total_tokens = 0;
    };

    ChatMessage message;
    std::string stop_reason = "unknown";
    Usage usage;
};

}  // namespace tovaline::model
