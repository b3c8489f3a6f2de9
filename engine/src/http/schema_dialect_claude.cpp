// The messages dialect: top-level "system", content blocks (text, image,
// tool_use, tool_result), tool results sent as user turns, a required
// "max_tokens", and typed stream events (content_block_start/delta/stop,
// message_delta with the stop reason and output tokens, message_stop).
#include "schema_dialect.hpp"

#include <map>
#include <stdexcept>

namespace tovaline::http {

namespace {

// The service refuses a request without a token limit; this one applies when
// the caller left max_tokens at -1.
constexpr std::int32_t kDefaultMaxTokens = 4096;

// A data: URL whose semicolon comes before its comma is sent inline as a base64 source with its
// media type; any other string, a malformed data: URL included, is sent as a url source.
json image_block(const std::string& url) {
    // data:<type>;base64,<data> travels inline; anything else by reference.
    if (const auto inline_image = inline_data(url))
        return {{"type", "image"},
                {"source", {{"type", "base64"}, {"media_type", inline_image->media_type}, {"data", inline_image->data}}}};
    return {{"type", "image"}, {"source", {{"type", "url"}, {"url", url}}}};
}

// A tool message becomes a single tool_result block keyed by tool_call_id, ignoring its images and
// tool calls. Other messages give text (left out when empty), then images, then tool_use blocks;
// arguments_object throws std::invalid_argument for arguments that are not a JSON object.
json content_blocks(const model::ChatMessage& message) {
    json blocks = json::array();
    if (message.role == "tool") {
        blocks.push_back({{"type", "tool_result"}, {"tool_use_id", message.tool_call_id}, {"content", message.content}});
        return blocks;
    }
    if (!message.content.empty()) blocks.push_back({{"type", "text"}, {"text", message.content}});
    for (const std::string& url : message.image_urls) blocks.push_back(image_block(url));
    for (const model::ToolCall& call : message.tool_calls)
        blocks.push_back({{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", arguments_object(call)}});
    return blocks;
}

// Turns must alternate between user and assistant, and every tool result of one
// assistant turn belongs in the single user turn after it: adjacent messages of
// the same wire role are merged into one turn.
json wire_messages(const model::CompletionParams& params) {
    json messages = json::array();
    for (const model::ChatMessage& message : params.messages) {
        // System messages are left out here; request_body puts them in the top-level "system"
        // field.
        if (message.role == "system") continue;
        // Every role other than assistant, tool included, travels as user.
        const std::string role = message.role == "assistant" ? "assistant" : "user";
        // append_turn drops a message with no blocks, such as an assistant message with empty
        // content and no tool calls.
        append_turn(messages, role, "content", content_blocks(message));
    }
    return messages;
}

// Maps the service's stop reasons to the chat names: max_tokens becomes "length", and an unknown
// reason passes through unchanged.
std::string stop_reason(const std::string& reason) {
    if (reason == "end_turn" || reason == "stop_sequence") return "stop";
    if (reason == "max_tokens") return "length";
    if (reason == "tool_use") return "tool_calls";
    return reason;
}

// Decodes one streamed reply: text deltas are appended and passed on at once, tool-call argument
// pieces are collected by block index until result(), and usage is read from message_start and
// then message_delta.
class MessagesStream final : public StreamDecoder {
public:
    void on_event(const http::SSEEvent& event, const TextSink& on_text) override {
        // After message_stop, events are ignored without being parsed.
        if (done_) return;
        const json data = parse_event_data("claude", event.data);
        // An event named "message" takes its type from the data's "type" member; any other event
        // name is itself the type.
        const std::string type = event.event != "message" ? event.event : string_member(data, "type");
        if (type == "message_start") {
            const json& usage = member(member(data, "message"), "usage");
            completion_.usage.prompt_tokens = int_member(usage, "input_tokens");
            completion_.usage.completion_tokens = int_member(usage, "output_tokens");
        } else if (type == "content_block_start") {
            const json& block = member(data, "content_block");
            // Only tool_use blocks are tracked; a text block needs no state because its deltas
            // carry the text.
            if (string_member(block, "type") == "tool_use")
                tools_[int_member(data, "index")] = {string_member(block, "id"), string_member(block, "name"), ""};
        } else if (type == "content_block_delta") {
            const json& delta = member(data, "delta");
            const std::string kind = string_member(delta, "type");
            if (kind == "text_delta") {
                const std::string text = string_member(delta, "text");
                // Empty text pieces are neither appended nor passed to on_text.
                if (text.empty()) return;
                completion_.message.content += text;
                on_text(text);
            } else if (kind == "input_json_delta") {
                tools_[int_member(data, "index")].arguments += string_member(delta, "partial_json");
            }
        } else if (type == "message_delta") {
            // An empty or absent stop reason leaves the earlier one in place.
            if (std::string reason = string_member(member(data, "delta"), "stop_reason"); !reason.empty())
                completion_.stop_reason = stop_reason(reason);
            // output_tokens here replaces the count from message_start; input tokens stay as
            // message_start gave them.
            if (const json& usage = member(data, "usage"); usage.is_object())
                completion_.usage.completion_tokens = int_member(usage, "output_tokens");
        } else if (type == "message_stop") {
            done_ = true;
        } else if (type == "error") {
            // The server's message is passed apart from the fixed text.
            throw ServerReportedError("claude: stream error", string_member(member(data, "error"), "message"));
        }
    }

    bool finished() const override { return done_; }

    model::ChatCompletion result() override {
        // A stream cut before message_stop gives no partial completion.
        if (!done_) throw std::runtime_error("claude: stream ended before message_stop");
        completion_.message.role = "assistant";
        // The std::map yields the calls in ascending block index, whatever order their pieces
        // arrived in.
        for (auto& [index, call] : tools_) {
            // The streamed pieces join to the same object a whole reply carries.
            const json input = call.arguments.empty() ? json::object() : parse_json_or_discarded(call.arguments);
            // The tool's name is the server's text, kept apart to be redacted and shortened.
            if (input.is_discarded())
                throw ServerReportedError("claude: streamed arguments are not JSON for tool", call.name);
            // Re-serialising gives the spelling parse_reply uses: the pieces '{"a":' and ' 1}'
            // become {"a":1}.
            call.arguments = arguments_text(input);
            completion_.message.tool_calls.push_back(std::move(call));
        }
        completion_.usage.total_tokens = saturating_sum(completion_.usage.prompt_tokens, completion_.usage.completion_tokens);
        // The completion is moved out, so the decoder holds nothing useful afterwards.
        return std::move(completion_);
    }

private:
    bool done_ = false;
    model::ChatCompletion completion_;
    std::map<std::int32_t, model::ToolCall> tools_;  // by content block index
};

class MessagesDialect final : public Dialect {
public:
    std::string_view name() const override { return "claude"; }

    const DialectDefaults& defaults() const override {
        // Built once, on first use. The extra header is sent with every request, and the empty
        // auth prefix means nothing is put before the key.
        static const DialectDefaults values{"https://api.anthropic.com/v1",
                                           "/messages",
                                           "/messages",
                                           "x-api-key",
                                           "",
                                           {{"anthropic-version", "2023-06-01"}}};
        return values;
    }

    // Since routing is not supported, request_body ignores its routing argument.
    bool supports_routing() const override { return false; }

    json request_body(const model::CompletionParams& params, const std::string& model, bool stream,
                      const json&) const override {
        json body = {{"model", model}};
        // Any negative max_tokens sends kDefaultMaxTokens (4096); 0 is sent as 0.
        body["max_tokens"] = params.max_tokens >= 0 ? params.max_tokens : kDefaultMaxTokens;
        // The "system" field is left out when no system message has text.
        if (std::string system = system_text(params); !system.empty()) body["system"] = std::move(system);
        body["messages"] = wire_messages(params);
        body["temperature"] = temperature_value(params.temperature);
        if (!params.tools.empty()) {
            json tools = json::array();
            for (const model::ChatTool& tool : params.tools)
                tools.push_back({{"name", tool.name},
                                 {"description", tool.description},
                                 {"input_schema", tool.parameters.is_null() ? json{{"type", "object"}} : tool.parameters}});
            body["tools"] = std::move(tools);
        }
        // "stream" is set only when true; when absent, the service sends a whole reply.
        if (stream) body["stream"] = true;
        return body;
    }

    model::ChatCompletion parse_reply(const json& reply) const override {
        const json& content = member(reply, "content");
        // Only a content that is not an array is an error; blocks of unknown type are skipped.
        if (!content.is_array()) throw std::runtime_error("claude: reply has no content");
        model::ChatCompletion completion;
        completion.message.role = "assistant";
        for (const json& block : content) {
            const std::string type = string_member(block, "type");
            if (type == "text") {
                completion.message.content += string_member(block, "text");
            } else if (type == "tool_use") {
                completion.message.tool_calls.push_back(
                    {string_member(block, "id"), string_member(block, "name"), arguments_text(member(block, "input"))});
            }
        }
        if (std::string reason = string_member(reply, "stop_reason"); !reason.empty())
            completion.stop_reason = stop_reason(reason);
        const json& usage = member(reply, "usage");
        completion.usage.prompt_tokens = int_member(usage, "input_tokens");
        completion.usage.completion_tokens = int_member(usage, "output_tokens");
        completion.usage.total_tokens = saturating_sum(completion.usage.prompt_tokens, completion.usage.completion_tokens);
        return completion;
    }

    // A new decoder for each stream, because it keeps per-reply state.
    std::unique_ptr<StreamDecoder> stream_decoder() const override { return std::make_unique<MessagesStream>(); }
};

}  // namespace

const Dialect& claude_dialect() {
    // A single immutable instance, created on the first call and shared by every caller.
    static const MessagesDialect dialect;
    return dialect;
}

}  // namespace tovaline::http
