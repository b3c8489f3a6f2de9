// The chat-completions dialect: one "messages" array, tools as functions,
// streamed deltas (tool calls assembled by index), usage in the last chunk and
// a closing "[DONE]".
#include "schema_dialect.hpp"

#include <map>
#include <stdexcept>

namespace tovaline::http {

namespace {

// Returns plain string content when there are no images. With images it returns typed parts: the
// text first (if any), then one image_url part per URL.
json message_content(const model::ChatMessage& message) {
    if (message.image_urls.empty()) return message.content;
    json parts = json::array();
    if (!message.content.empty()) parts.push_back({{"type", "text"}, {"text", message.content}});
    for (const std::string& url : message.image_urls)
        parts.push_back({{"type", "image_url"}, {"image_url", {{"url", url}}}});
    return parts;
}

// Produces one of three shapes. Tool results carry tool_call_id and plain content. Messages with
// tool calls carry tool_calls, and their images are not sent in that shape. All others use
// message_content.
json wire_message(const model::ChatMessage& message) {
    json out = {{"role", message.role}};
    if (message.role == "tool") {
        out["tool_call_id"] = message.tool_call_id;
        out["content"] = message.content;
        return out;
    }
    if (!message.tool_calls.empty()) {
        // Empty content goes out as JSON null rather than as an empty string.
        out["content"] = message.content.empty() ? json(nullptr) : json(message.content);
        json calls = json::array();
        for (const model::ToolCall& call : message.tool_calls)
            calls.push_back({{"id", call.id},
                             {"type", "function"},
                             {"function", {{"name", call.name}, {"arguments", call.arguments}}}});
        out["tool_calls"] = std::move(calls);
        return out;
    }
    out["content"] = message_content(message);
    return out;
}

// A null or non-string finish_reason gives an empty string, which callers treat as no reason.
std::string finish_reason(const json& value) { return value.is_string() ? value.get<std::string>() : ""; }

model::ChatCompletion::Usage read_usage(const json& usage) {
    model::ChatCompletion::Usage out;
    out.prompt_tokens = int_member(usage, "prompt_tokens");
    out.completion_tokens = int_member(usage, "completion_tokens");
    out.total_tokens = int_member(usage, "total_tokens");
    return out;
}

// Builds the completion from delta chunks. Text is appended and forwarded, tool-call fragments
// gather in calls_, and only [DONE] marks the stream as whole.
class ChatCompletionsStream final : public StreamDecoder {
public:
    void on_event(const http::SSEEvent& event, const TextSink& on_text) override {
        // Once [DONE] has arrived, later events are ignored.
        if (done_) return;
        if (event.data == "[DONE]") {
            done_ = true;
            return;
        }
        const json chunk = parse_event_data("openai", event.data);
        if (const json& error = member(chunk, "error"); !error.is_null())
            throw ServerReportedError("openai: stream error", string_member(error, "message"));
        // Usage is read before the choices check, so a chunk carrying usage with empty choices
        // still counts.
        if (const json& usage = member(chunk, "usage"); usage.is_object()) completion_.usage = read_usage(usage);
        const json& choices = member(chunk, "choices");
        if (!choices.is_array() || choices.empty()) return;
        const json& choice = choices.front();
        if (std::string reason = finish_reason(member(choice, "finish_reason")); !reason.empty())
            completion_.stop_reason = std::move(reason);
        const json& delta = member(choice, "delta");
        if (const json& role = member(delta, "role"); role.is_string()) completion_.message.role = role;
        // Empty strings are skipped, so on_text is never handed an empty piece.
        if (const json& text = member(delta, "content"); text.is_string() && !text.get_ref<const std::string&>().empty()) {
            completion_.message.content += text.get_ref<const std::string&>();
            on_text(text.get_ref<const std::string&>());
        }
        const json& calls = member(delta, "tool_calls");
        if (!calls.is_array()) return;
        for (const json& piece : calls) {
            const json& index_value = member(piece, "index");
            // A piece with no integer index takes calls_.size() as its slot. For example, with
            // slots 0 and 1 held, it goes to 2.
            const long long index = index_value.is_number_integer() ? index_value.get<long long>()
                                                                    : static_cast<long long>(calls_.size());
            // operator[] creates the call on its first fragment, and later fragments with the same
            // index fill it in.
            model::ToolCall& call = calls_[index];
            // The id and name are set only when non-empty, so fragments that omit them keep
            // earlier values. Arguments are concatenated: "{\"a\"" followed by ":1}" gives
            // {"a":1}.
            if (std::string id = string_member(piece, "id"); !id.empty()) call.id = std::move(id);
            const json& function = member(piece, "function");
            if (std::string name = string_member(function, "name"); !name.empty()) call.name = std::move(name);
            call.arguments += string_member(function, "arguments");
        }
    }

    bool finished() const override { return done_; }

    model::ChatCompletion result() override {
        if (!done_) throw std::runtime_error("openai: stream ended before [DONE]");
        if (completion_.message.role.empty()) completion_.message.role = "assistant";
        // Tool calls join the message only here, after [DONE]; until then the message holds none.
        for (auto& [index, call] : calls_) completion_.message.tool_calls.push_back(std::move(call));
        return std::move(completion_);
    }

private:
    bool done_ = false;
    model::ChatCompletion completion_;
    std::map<long long, model::ToolCall> calls_;  // by the stream's index, in index order
};

// Has no state of its own; openai_chat_dialect returns one static instance.
class OpenAIChatDialect final : public Dialect {
public:
    std::string_view name() const override { return "openai"; }

    const DialectDefaults& defaults() const override {
        static const DialectDefaults values{
            "https://api.openai.com/v1", "/chat/completions", "/chat/completions", "Authorization", "Bearer ", {}};
        return values;
    }

    bool supports_routing() const override { return true; }

    json request_body(const model::CompletionParams& params, const std::string& model, bool stream,
                      const json& routing) const override {
        json body = {{"model", model}};
        json messages = json::array();
        for (const model::ChatMessage& message : params.messages) messages.push_back(wire_message(message));
        body["messages"] = std::move(messages);
        body["temperature"] = temperature_value(params.temperature);
        // A negative max_tokens sends no limit.
        if (params.max_tokens >= 0) body["max_tokens"] = params.max_tokens;
        if (!params.tools.empty()) {
            json tools = json::array();
            for (const model::ChatTool& tool : params.tools) {
                json function = {{"name", tool.name}, {"description", tool.description}};
                // Null parameters are sent as an empty object rather than left out.
                function["parameters"] = tool.parameters.is_null() ? json::object() : tool.parameters;
                tools.push_back({{"type", "function"}, {"function", std::move(function)}});
            }
            body["tools"] = std::move(tools);
        }
        if (stream) {
            body["stream"] = true;
            // include_usage requests the usage chunk that on_event reads.
            body["stream_options"] = {{"include_usage", true}};
        }
        // A non-null routing value is passed through as "provider".
        if (!routing.is_null()) body["provider"] = routing;
        return body;
    }

    // Reads only the first choice. A missing role falls back to assistant, and tool calls keep the
    // order the reply lists them in.
    model::ChatCompletion parse_reply(const json& reply) const override {
        const json& choices = member(reply, "choices");
        if (!choices.is_array() || choices.empty()) throw std::runtime_error("openai: reply has no choices");
        const json& choice = choices.front();
        const json& message = member(choice, "message");
        if (!message.is_object()) throw std::runtime_error("openai: reply choice has no message");
        model::ChatCompletion completion;
        completion.message.role = string_member(message, "role");
        if (completion.message.role.empty()) completion.message.role = "assistant";
        completion.message.content = string_member(message, "content");
        if (const json& calls = member(message, "tool_calls"); calls.is_array()) {
            for (const json& call : calls) {
                const json& function = member(call, "function");
                completion.message.tool_calls.push_back(
                    {string_member(call, "id"), string_member(function, "name"), string_member(function, "arguments")});
            }
        }
        if (std::string reason = finish_reason(member(choice, "finish_reason")); !reason.empty())
            completion.stop_reason = std::move(reason);
        completion.usage = read_usage(member(reply, "usage"));
        return completion;
    }

    std::unique_ptr<StreamDecoder> stream_decoder() const override { return std::make_unique<ChatCompletionsStream>(); }
};

}  // namespace

const Dialect& openai_chat_dialect() {
    static const OpenAIChatDialect dialect;
    return dialect;
}

}  // namespace tovaline::http
