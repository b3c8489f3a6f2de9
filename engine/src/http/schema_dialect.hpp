#pragma once
// A wire dialect: how one family of model APIs spells a chat request, its reply
// and its event stream. The HTTP exchange itself (endpoint, auth, limits,
// errors) is the same for every dialect and lives in schema_http_chat.

#include "tovaline/core/json.hpp"
#include "tovaline/model/chat.hpp"
#include "tovaline/http/http.hpp"
#include "tovaline/http/sse.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tovaline::http {

// Receives each piece of reply text as it streams in.
using TextSink = std::function<void(const std::string&)>;

// Turns the events of one streamed reply into text pieces and, at the end, the
// whole completion.
class StreamDecoder {
public:
    virtual ~StreamDecoder() = default;
    virtual void on_event(const http::SSEEvent& event, const TextSink& on_text) = 0;
    // True once the stream said it is complete (further events are ignored).
    virtual bool finished() const = 0;
    // The connection closed inside an event. Only a dialect whose stream has no
    // closing event needs to hear it; the others fail on their missing one.
    virtual void on_cut() {}
    // The completion: its content equals the concatenation of the pieces sent.
    // Throws std::runtime_error when the stream ended before it said it was done.
    virtual model::ChatCompletion result() = 0;
};

// What a dialect's built-in schema uses unless a schema file or the
// configuration says otherwise.
struct DialectDefaults {
    std::string base_url;
    std::string complete_path;  // "{model}" stands for the percent-encoded model
    std::string stream_path;
    std::string auth_header;
    std::string auth_prefix;
    http::Headers headers;
};

class Dialect {
public:
    virtual ~Dialect() = default;
    virtual std::string_view name() const = 0;
    virtual const DialectDefaults& defaults() const = 0;
    // Whether the dialect has a place for the provider-routing object.
    virtual bool supports_routing() const = 0;
    virtual json request_body(const model::CompletionParams& params, const std::string& model, bool stream,
                              const json& routing) const = 0;
    virtual model::ChatCompletion parse_reply(const json& reply) const = 0;
    virtual std::unique_ptr<StreamDecoder> stream_decoder() const = 0;
    // The service's WebSocket mode: the "type" of the message that carries a
    // request (the rest is the request body), its replies being the events of
    // the stream; empty when the service offers none.
    virtual std::string_view websocket_request_type() const { return {}; }
};

const Dialect& openai_chat_dialect();
const Dialect& openai_responses_dialect();
const Dialect& claude_dialect();
const Dialect& gemini_dialect();

// The built-in dialect of that name ("openai", "openai-responses", "claude",
// "gemini"), or null.
const Dialect* find_dialect(std::string_view name);

// --- Helpers shared by the dialects -----------------------------------------

// The temperature as the decimal the user wrote (0.7, not 0.699999988...).
json temperature_value(float temperature);

// Tool-call arguments as a JSON object for dialects that nest them; text that is
// not JSON is an error naming the tool, since sending it on would lose it.
json arguments_object(const model::ToolCall& call);

// The same arguments in one canonical spelling, so streamed and whole replies of
// a dialect that sends objects agree byte for byte.
std::string arguments_text(const json& arguments);

// The system messages' contents joined by blank lines (empty when none).
std::string system_text(const model::CompletionParams& params);

// The media type and base64 payload of a data: URL, or nothing for any other URL.
struct InlineData {
    std::string media_type;
    std::string data;
};
std::optional<InlineData> inline_data(const std::string& url);

// Reads an int member that may be absent or null.
std::int32_t int_member(const json& object, std::string_view name);

// a + b without overflow (token counts add up from untrusted replies).
std::int32_t saturating_sum(std::int32_t a, std::int32_t b);

// Reads a string member that may be absent or null.
std::string string_member(const json& object, std::string_view name);

// Parses one streamed event's data as JSON, naming the dialect when it is not.
json parse_event_data(std::string_view dialect, const std::string& data);

// Appends a turn of `role` holding `items` under `items_key` to `turns`, or adds
// the items to the last turn when that has the same role (for dialects whose
// turns must alternate). No items: nothing is appended.
void append_turn(json& turns, const std::string& role, const char* items_key, json items);

}  // namespace tovaline::http
