// The responses dialect: system text as "instructions", the conversation as
// input items (messages, function calls and their outputs), and named stream
// events ending in "response.completed" with the whole response.
#include "schema_dialect.hpp"

#include <stdexcept>

namespace tovaline::http {

namespace {

// Flattens the conversation into input items. System messages are skipped, and tool results become
// function_call_output items keyed by call_id. Every other message becomes a message item, one
// function_call item per call, or both.
json input_items(const model::CompletionParams& params) {
    json items = json::array();
    for (const model::ChatMessage& message : params.messages) {
        if (message.role == "system") continue;  // sent as instructions
        if (message.role == "tool") {
            items.push_back({{"type", "function_call_output"},
                             {"call_id", message.tool_call_id},
                             {"output", message.content}});
            continue;
        }
        const bool assistant = message.role == "assistant";
        // A message item is made when there is text or an image, or when there are no tool calls.
        // An assistant turn with only calls therefore emits only function_call items, while an
        // empty user message still emits a message item.
        if (!message.content.empty() || !message.image_urls.empty() || message.tool_calls.empty()) {
            json content = json::array();
            // A text part is added when there is text or when there are no images, so the content
            // array is never empty. An empty message with no images sends one text part holding
            // "".
            if (!message.content.empty() || message.image_urls.empty())
                content.push_back({{"type", assistant ? "output_text" : "input_text"}, {"text", message.content}});
            for (const std::string& url : message.image_urls)
                content.push_back({{"type", "input_image"}, {"image_url", url}});
            items.push_back({{"type", "message"}, {"role", message.role}, {"content", std::move(content)}});
        }
        for (const model::ToolCall& call : message.tool_calls)
            items.push_back({{"type", "function_call"},
                             {"call_id", call.id},
                             {"name", call.name},
                             {"arguments", call.arguments}});
    }
    return items;
}

// Collects output_text from message items and function calls from function_call items, both in
// output order, then picks a stop reason from the status.
model::ChatCompletion read_response(const json& response) {
    model::ChatCompletion completion;
    completion.message.role = "assistant";
    const json& output = member(response, "output");
    if (output.is_array()) {
        for (const json& item : output) {
            const std::string type = string_member(item, "type");
            if (type == "message") {
                const json& content = member(item, "content");
                if (!content.is_array()) continue;
                for (const json& part : content)
                    if (string_member(part, "type") == "output_text")
                        completion.message.content += string_member(part, "text");
            } else if (type == "function_call") {
                completion.message.tool_calls.push_back(
                    {string_member(item, "call_id"), string_member(item, "name"), string_member(item, "arguments")});
            }
        }
    }
    const std::string status = string_member(response, "status");
    // Any tool call gives tool_calls. Otherwise completed gives stop, and incomplete gives length
    // for max_output_tokens, else the stated reason, else "incomplete". Any other non-empty status
    // passes through, and no status leaves stop_reason unset.
    if (!completion.message.tool_calls.empty()) {
        completion.stop_reason = "tool_calls";
    } else if (status == "completed") {
        completion.stop_reason = "stop";
    } else if (status == "incomplete") {
        const std::string reason = string_member(member(response, "incomplete_details"), "reason");
        completion.stop_reason = reason == "max_output_tokens" ? "length" : (reason.empty() ? status : reason);
    } else if (!status.empty()) {
        completion.stop_reason = status;
    }
    const json& usage = member(response, "usage");
    completion.usage.prompt_tokens = int_member(usage, "input_tokens");
    completion.usage.completion_tokens = int_member(usage, "output_tokens");
    completion.usage.total_tokens = int_member(usage, "total_tokens");
    return completion;
}

// Tries error.message, then response.error.message, then a top-level message, and returns the
// first that is non-empty.
std::string error_text(const json& event) {
    if (std::string message = string_member(member(event, "error"), "message"); !message.empty()) return message;
    if (std::string message = string_member(member(member(event, "response"), "error"), "message"); !message.empty())
        return message;
    return string_member(event, "message");
}

// Acts on a few event types only. Text deltas are collected and forwarded, completed or incomplete
// ends the stream with the final response, and failed or error throws. Every other type is
// ignored.
class ResponsesStream final : public StreamDecoder {
public:
    void on_event(const http::SSEEvent& event, const TextSink& on_text) override {
        // A [DONE] line is skipped without ending the stream; only response.completed or
        // response.incomplete set done_.
        if (done_ || event.data == "[DONE]") return;
        const json data = parse_event_data("openai-responses", event.data);
        // The event's own "type" names it as well; servers that omit the SSE
        // event name still stream correctly.
        const std::string type = event.event != "message" ? event.event : string_member(data, "type");
        if (type == "response.output_text.delta") {
            const std::string delta = string_member(data, "delta");
            if (delta.empty()) return;
            text_ += delta;
            on_text(delta);
        } else if (type == "response.completed" || type == "response.incomplete") {
            // response.incomplete also finishes the stream, and read_response turns its reason
            // into stop_reason.
            completion_ = read_response(member(data, "response"));
            done_ = true;
        } else if (type == "response.failed" || type == "error") {
            throw ServerReportedError("openai-responses: stream error", error_text(data));
        }
    }

    bool finished() const override { return done_; }

    // The final response keeps its tool calls, stop reason and usage, but its text gives way to
    // the collected deltas.
    model::ChatCompletion result() override {
        if (!done_) throw std::runtime_error("openai-responses: stream ended before response.completed");
        // What the caller saw streamed is the reply text.
        completion_.message.content = std::move(text_);
        return std::move(completion_);
    }

private:
    bool done_ = false;
    std::string text_;
    model::ChatCompletion completion_;
};

// Has no state of its own; openai_responses_dialect returns one static instance.
class ResponsesDialect final : public Dialect {
public:
    std::string_view name() const override { return "openai-responses"; }

    const DialectDefaults& defaults() const override {
        static const DialectDefaults values{
            "https://api.openai.com/v1", "/responses", "/responses", "Authorization", "Bearer ", {}};
        return values;
    }

    bool supports_routing() const override { return true; }

    json request_body(const model::CompletionParams& params, const std::string& model, bool stream,
                      const json& routing) const override {
        json body = {{"model", model}};
        // Empty system text leaves instructions out.
        if (std::string instructions = system_text(params); !instructions.empty())
            body["instructions"] = std::move(instructions);
        body["input"] = input_items(params);
        body["temperature"] = temperature_value(params.temperature);
        // The limit is named max_output_tokens here; a negative value sends none.
        if (params.max_tokens >= 0) body["max_output_tokens"] = params.max_tokens;
        if (!params.tools.empty()) {
            json tools = json::array();
            for (const model::ChatTool& tool : params.tools)
                tools.push_back({{"type", "function"},
                                 {"name", tool.name},
                                 {"description", tool.description},
                                 {"parameters", tool.parameters.is_null() ? json::object() : tool.parameters}});
            body["tools"] = std::move(tools);
        }
        // No stream_options are sent, because usage comes inside the final response event.
        if (stream) body["stream"] = true;
        if (!routing.is_null()) body["provider"] = routing;
        return body;
    }

    model::ChatCompletion parse_reply(const json& reply) const override {
        // An empty output array passes and gives an assistant completion with no text.
        if (!member(reply, "output").is_array()) throw std::runtime_error("openai-responses: reply has no output");
        return read_response(reply);
    }

    std::unique_ptr<StreamDecoder> stream_decoder() const override { return std::make_unique<ResponsesStream>(); }

    // Returns "response.create" as the WebSocket request type; neither of the other two dialects
    // here overrides this method.
    std::string_view websocket_request_type() const override { return "response.create"; }
};

}  // namespace

const Dialect& openai_responses_dialect() {
    static const ResponsesDialect dialect;
    return dialect;
}

}  // namespace tovaline::http
