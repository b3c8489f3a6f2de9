// The generateContent dialect: "contents" with user and model turns made of
// parts (text, inline or referenced files, functionCall, functionResponse),
// "systemInstruction", tools as functionDeclarations, "generationConfig", and a
// stream of whole partial responses (alt=sse) that simply ends (between two
// events, or it was cut).
#include "schema_dialect.hpp"

#include <map>
#include <stdexcept>

namespace tovaline::http {

namespace {

// A URL that inline_data accepts is sent inline as inlineData, with its media type and data. Any
// other URL is sent by reference as fileData, with the URL as fileUri.
json image_part(const std::string& url) {
    if (const auto inline_image = inline_data(url))
        return {{"inlineData", {{"mimeType", inline_image->media_type}, {"data", inline_image->data}}}};
    return {{"fileData", {{"fileUri", url}}}};
}

// A function's result travels as an object: a JSON object result as itself,
// anything else wrapped as {"content": <text>}.
json function_response(const std::string& content) {
    // A discarded parse means the text was not JSON. JSON that is not an object also falls
    // through, so the array text "[1,2]" goes out as {"content":"[1,2]"}.
    json parsed = parse_json_or_discarded(content);
    if (!parsed.is_discarded() && parsed.is_object()) return parsed;
    return {{"content", content}};
}

// Builds the contents array. System messages are skipped because request_body sends them as
// systemInstruction. Tool results become user turns holding one functionResponse part. Assistant
// messages become model turns, and every other role is sent as user.
json wire_contents(const model::CompletionParams& params) {
    // Tool results name their function; older histories may only carry the id.
    std::map<std::string, std::string> names_by_call_id;
    json contents = json::array();
    for (const model::ChatMessage& message : params.messages) {
        if (message.role == "system") continue;
        json parts = json::array();
        std::string role = "user";
        if (message.role == "tool") {
            // The id lookup only finds calls made by an earlier assistant message in the same
            // list, because names_by_call_id fills as the loop walks forward. An unmatched id
            // leaves the name empty.
            std::string name = message.tool_name;
            if (name.empty())
                if (auto found = names_by_call_id.find(message.tool_call_id); found != names_by_call_id.end())
                    name = found->second;
            parts.push_back({{"functionResponse", {{"name", name}, {"response", function_response(message.content)}}}});
        } else {
            if (message.role == "assistant") role = "model";
            // Empty text adds no part, so an assistant turn that only calls functions holds only
            // functionCall parts.
            if (!message.content.empty()) parts.push_back({{"text", message.content}});
            for (const std::string& url : message.image_urls) parts.push_back(image_part(url));
            for (const model::ToolCall& call : message.tool_calls) {
                names_by_call_id[call.id] = call.name;
                parts.push_back({{"functionCall", {{"name", call.name}, {"args", arguments_object(call)}}}});
            }
        }
        append_turn(contents, role, "parts", std::move(parts));
    }
    return contents;
}

// Maps the service's finish reasons to the stop_reason words the other dialects use. STOP becomes
// stop, MAX_TOKENS becomes length, and the four blocking reasons become content_filter. Any other
// reason is passed through lowercased, so "OTHER" becomes "other".
std::string stop_reason_of_finish(const std::string& reason) {
    if (reason == "STOP") return "stop";
    if (reason == "MAX_TOKENS") return "length";
    if (reason == "SAFETY" || reason == "RECITATION" || reason == "BLOCKLIST" || reason == "PROHIBITED_CONTENT")
        return "content_filter";
    std::string lower = reason;
    // Lowercases ASCII letters only, whatever the locale, and leaves every other byte as it is.
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower;
}

// Folds one response (whole or streamed piece) into the completion; returns the
// new text it carried.
std::string absorb(const json& response, model::ChatCompletion& completion) {
    std::string text;
    const json& candidates = member(response, "candidates");
    if (candidates.is_array() && !candidates.empty()) {
        // Only the first candidate is read; any others are ignored.
        const json& candidate = candidates.front();
        const json& parts = member(member(candidate, "content"), "parts");
        if (parts.is_array()) {
            for (const json& part : parts) {
                // A text member wins when a part has both text and functionCall. A part with
                // neither is skipped.
                if (const json& piece = member(part, "text"); piece.is_string()) {
                    text += piece.get_ref<const std::string&>();
                } else if (const json& call = member(part, "functionCall"); call.is_object()) {
                    std::string id = string_member(call, "id");
                    // A missing id is made from the count of calls already held in the whole
                    // completion. Over a stream, a third id-less call gets call_2 even if it
                    // arrives in a later event.
                    if (id.empty()) id = "call_" + std::to_string(completion.message.tool_calls.size());
                    completion.message.tool_calls.push_back(
                        {std::move(id), string_member(call, "name"), arguments_text(member(call, "args"))});
                }
            }
        }
        // Each response overwrites the stop reason, so in a stream the last finishReason seen
        // wins.
        if (std::string reason = string_member(candidate, "finishReason"); !reason.empty())
            completion.stop_reason = stop_reason_of_finish(reason);
    }
    // Counts are assigned, not added, so across several pieces the last usageMetadata read is what
    // remains.
    if (const json& usage = member(response, "usageMetadata"); usage.is_object()) {
        completion.usage.prompt_tokens = int_member(usage, "promptTokenCount");
        completion.usage.completion_tokens = int_member(usage, "candidatesTokenCount");
        completion.usage.total_tokens = int_member(usage, "totalTokenCount");
    }
    // The text is both appended and returned, so the completion gathers all of it while the caller
    // is handed only this piece.
    completion.message.content += text;
    return text;
}

// Called once after all responses are absorbed, by both parse_reply and the stream's result.
void settle(model::ChatCompletion& completion) {
    completion.message.role = "assistant";
    // The service says STOP after a function call; callers look for tool_calls.
    if (!completion.message.tool_calls.empty() && completion.stop_reason == "stop") completion.stop_reason = "tool_calls";
}

// Turns alt=sse events into one completion. Each event is a whole response object folded in by
// absorb, and its new text is forwarded at once. result checks the two flags before settling.
class GenerateContentStream final : public StreamDecoder {
public:
    void on_event(const http::SSEEvent& event, const TextSink& on_text) override {
        const json data = parse_event_data("gemini", event.data);
        // An error object in any event aborts the stream as ServerReportedError carrying the
        // service's message.
        if (const json& error = member(data, "error"); !error.is_null())
            throw ServerReportedError("gemini: stream error", string_member(error, "message"));
        seen_ = true;
        if (const std::string text = absorb(data, completion_); !text.empty()) on_text(text);
    }

    // The stream has no closing marker; it is whole when the connection ends
    // between two events.
    bool finished() const override { return false; }

    // What arrived reads like a short answer; the bytes of the event cut off are
    // the only sign that it is not one.
    void on_cut() override { cut_ = true; }

    model::ChatCompletion result() override {
        // Either failed check throws, so a partial reply is never returned as a finished one.
        if (!seen_) throw std::runtime_error("gemini: stream ended without a response");
        if (cut_) throw std::runtime_error("gemini: stream ended inside an event (the reply is incomplete)");
        settle(completion_);
        // completion_ is moved out, so a second call would return a moved-from completion.
        return std::move(completion_);
    }

private:
    bool seen_ = false;
    bool cut_ = false;
    model::ChatCompletion completion_;
};

// Has no state of its own; gemini_dialect returns one static instance.
class GeminiDialect final : public Dialect {
public:
    std::string_view name() const override { return "gemini"; }

    const DialectDefaults& defaults() const override {
        // The model goes into the path through the {model} placeholder rather than into the body.
        // The key is sent in x-goog-api-key with an empty prefix, and no extra headers are added.
        static const DialectDefaults values{"https://generativelanguage.googleapis.com/v1beta",
                                           "/models/{model}:generateContent",
                                           "/models/{model}:streamGenerateContent?alt=sse",
                                           "x-goog-api-key",
                                           "",
                                           {}};
        return values;
    }

    // Without routing, request_body ignores its routing argument.
    bool supports_routing() const override { return false; }

    // The model, stream flag and routing arguments are unused here, since the model travels in the
    // path and streaming is chosen by stream_path.
    json request_body(const model::CompletionParams& params, const std::string&, bool, const json&) const override {
        json body = json::object();
        body["contents"] = wire_contents(params);
        if (std::string system = system_text(params); !system.empty())
            body["systemInstruction"] = {{"parts", json::array({{{"text", std::move(system)}}})}};
        if (!params.tools.empty()) {
            json declarations = json::array();
            for (const model::ChatTool& tool : params.tools) {
                json declaration = {{"name", tool.name}, {"description", tool.description}};
                // A null parameters schema leaves the key out instead of sending null.
                if (!tool.parameters.is_null()) declaration["parameters"] = tool.parameters;
                declarations.push_back(std::move(declaration));
            }
            body["tools"] = json::array({{{"functionDeclarations", std::move(declarations)}}});
        }
        json config = {{"temperature", temperature_value(params.temperature)}};
        // A negative max_tokens sends no limit; zero is sent as it is.
        if (params.max_tokens >= 0) config["maxOutputTokens"] = params.max_tokens;
        body["generationConfig"] = std::move(config);
        return body;
    }

    model::ChatCompletion parse_reply(const json& reply) const override {
        // An empty candidates array still passes, and yields an assistant completion with no text.
        if (!member(reply, "candidates").is_array()) throw std::runtime_error("gemini: reply has no candidates");
        model::ChatCompletion completion;
        absorb(reply, completion);
        settle(completion);
        return completion;
    }

    std::unique_ptr<StreamDecoder> stream_decoder() const override {
        return std::make_unique<GenerateContentStream>();
    }
};

}  // namespace

const Dialect& gemini_dialect() {
    // A function-local static, built on the first call and shared afterwards.
    static const GeminiDialect dialect;
    return dialect;
}

}  // namespace tovaline::http
