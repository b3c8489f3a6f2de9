/*
 * Sends one chat request in a dialect's wire format and turns the reply into a completion. The
 * constructor validates the endpoint once. build_request joins the base URL to the path, with
 * {model} filled in, and adds the JSON headers, the auth and static headers, and the dialect's
 * body. Every call sends or streams, puts the provider's name on transport errors and checks the
 * status with fail. It then parses a whole body with the dialect, or finishes a StreamReading that
 * pipes bytes through SSEParser into the dialect's decoder. With use_websocket, every call goes
 * through over_websocket instead.
 */
#include "schema_http_chat.hpp"

#include "tovaline/core/compiler_false_reports.hpp"
#include "tovaline/core/message_text.hpp"
#include "tovaline/core/redact.hpp"
#include "tovaline/core/run_here.hpp"
#include "tovaline/model/provider.hpp"
#include "tovaline/http/endpoint.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <stdexcept>
#include <tuple>

namespace tovaline::http {

namespace {

// The server's own account of the failure: the "error" member's message (the
// shape every dialect uses), else the whole body. Raw: HTTPChat::quoted redacts
// and shortens it.
std::string server_error_text(const std::string& body) {
    // A body that is not JSON comes back discarded and is quoted whole. For example,
    // {"error":{"message":"bad key"}} gives "bad key", {"error":"quota"} gives "quota", and a
    // plain "Bad Gateway" page gives itself.
    const json parsed = parse_json_or_discarded(body);
    if (!parsed.is_discarded()) {
        const json& error = member(parsed, "error");
        if (error.is_string()) return error.get<std::string>();
        // An empty message falls through to the next place to look, and in the end to the raw
        // body.
        if (std::string message = string_member(error, "message"); !message.empty()) return message;
        if (std::string message = string_member(parsed, "message"); !message.empty()) return message;
    }
    return body;
}

// The !(seconds >= 0) form sends NaN as well as negatives to 0. Rounding up keeps a 1.2 s delay
// from being cut to 1. The cap at INT32_MAX keeps the cast in range.
std::int32_t clamp_seconds(double seconds) {
    if (!(seconds >= 0)) return 0;
    return static_cast<std::int32_t>(std::min<double>(std::ceil(seconds), INT32_MAX));
}

// The delay a 429 asks for: retry-after-ms (milliseconds), else Retry-After as
// seconds or as an HTTP date; -1 when the server gave none that can be read.
std::int32_t retry_after_seconds(const http::HTTPResponse& response) {
    // from_chars, not strtod: the decimal point is '.' whatever the process's locale.
    if (auto ms = response.header("retry-after-ms")) {
        // The whole value must parse. "1500" gives 1.5 s, which becomes 2. "1500ms" leaves end
        // short of last and falls through to Retry-After.
        double value = -1;
        const char* const last = ms->data() + ms->size();
        const auto [end, error] = std::from_chars(ms->data(), last, value);
        if (error == std::errc() && end == last && value >= 0) return clamp_seconds(value / 1000.0);
    }
    if (auto after = response.header("retry-after")) {
        // Digits only, so no sign, fraction or spaces: "120" is 120 seconds. Anything else is
        // tried as an HTTP date.
        if (!after->empty() && std::all_of(after->begin(), after->end(), [](char c) { return c >= '0' && c <= '9'; }))
            return clamp_seconds(std::strtod(after->c_str(), nullptr));
        // curl_getdate gives -1 when the text is no date. A date already past gives a negative
        // difference, which clamp_seconds turns into 0.
        const time_t when = curl_getdate(after->c_str(), nullptr);
        if (when != -1) return clamp_seconds(std::difftime(when, std::time(nullptr)));
    }
    return -1;
}

// Paths are appended straight to the base URL, so they must start with '/'. Space, control bytes
// and DEL are refused. The unsigned char cast lets bytes from 0x80 up, such as UTF-8, pass.
void check_path(const std::string& path, const char* what) {
    if (path.empty() || path.front() != '/')
        throw std::invalid_argument(std::string(what) + " must start with '/'");
    for (const char c : path)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            throw std::invalid_argument(std::string(what) + " contains a space or control character");
}

// Every {model} is replaced, and 7 is its length. The next search starts past the inserted text,
// so the encoded model is never rescanned.
std::string with_model(std::string path, const std::string& model) {
    const std::string encoded = http::percent_encode(model);
    for (auto at = path.find("{model}"); at != std::string::npos; at = path.find("{model}", at + encoded.size()))
        path.replace(at, 7, encoded);
    return path;
}

}  // namespace

// Each check throws std::invalid_argument before the object can be used. Only one transport is
// made: a WebSocketClient for use_websocket, else a default HTTPClient when the caller gave none.
// With WebSocket, client_ can stay null, since every public call tests websocket_ first.
HTTPChat::HTTPChat(ChatEndpoint endpoint, const Dialect& dialect, std::shared_ptr<http::HTTPClient> client)
    : endpoint_(std::move(endpoint)), dialect_(dialect), client_(std::move(client)) {
    const ChatEndpoint& e = endpoint_;
    http::check_endpoint(e.base_url, e.allow_insecure_loopback, "base_url");
    check_path(e.complete_path, "request path");
    check_path(e.stream_path, "stream path");
    // The prefix and key are checked together, as the one value that is sent.
    if (!e.api_key.empty()) {
        if (e.auth_header.empty()) throw std::invalid_argument("an API key needs an auth header name");
        http::check_header_field(e.auth_header, e.auth_prefix + e.api_key, "API key or auth prefix");
    }
    for (const auto& [name, value] : e.headers) http::check_header_field(name, value, "static header");
    if (e.timeout_seconds <= 0) throw std::invalid_argument("timeout_seconds must be positive");
    if (e.max_stream_line_bytes == 0) throw std::invalid_argument("max_stream_line_bytes must be positive");
    if (e.max_stream_response_bytes == 0) throw std::invalid_argument("max_stream_response_bytes must be positive");
    if (!e.routing.is_null() && !dialect_.supports_routing())
        throw std::invalid_argument("provider_routing is not supported by the " + std::string(dialect_.name()) +
                                    " dialect");
    // These limits are checked even when WebSocket is not used.
    if (e.ws_max_handshake_bytes == 0 || e.ws_max_frame_payload_bytes == 0 || e.ws_max_message_payload_bytes == 0)
        throw std::invalid_argument("ws_max_* limits must be positive");
    if (e.use_websocket) {
        if (dialect_.websocket_request_type().empty())
            throw std::invalid_argument("use_websocket: the " + std::string(dialect_.name()) +
                                        " dialect has no WebSocket transport");
        websocket_ = std::make_unique<WebSocketClient>();
    } else if (!client_) {
        client_ = std::make_shared<http::HTTPClient>();
    }
}

// The call's own model wins over default_model. With neither set, the call fails before any
// request is built.
std::string HTTPChat::model_for(const model::CompletionParams& params) const {
    const std::string model = params.model.empty() ? endpoint_.default_model : params.model;
    if (model.empty()) throw std::invalid_argument(endpoint_.provider_name + ": no model given and no default_model");
    return model;
}

http::Headers HTTPChat::endpoint_headers() const {
    http::Headers headers;
    if (!endpoint_.api_key.empty()) headers.emplace_back(endpoint_.auth_header, endpoint_.auth_prefix + endpoint_.api_key);
    for (const auto& header : endpoint_.headers) headers.push_back(header);
    return headers;
}

// A positive timeout on the call overrides the endpoint's. A whole reply gets it as its overall
// limit; a stream gets it as its idle limit, with zero in the other slot. With 60 s, a stream may
// run ten minutes as long as no gap reaches 60 s.
HTTPChat::Timeouts HTTPChat::timeouts_for(const model::CompletionParams& params, bool stream) const {
    const std::chrono::seconds timeout(params.timeout_seconds > 0 ? params.timeout_seconds : endpoint_.timeout_seconds);
    // A stream may run long; what must not happen is a silence this long.
    if (stream) return {std::chrono::milliseconds::zero(), timeout};
    return {timeout, std::chrono::milliseconds::zero()};
}

std::string HTTPChat::base_url() const {
    std::string base = endpoint_.base_url;
    while (base.ends_with('/')) base.pop_back();
    return base;
}

http::HTTPRequest HTTPChat::build_request(const model::CompletionParams& params, bool stream) const {
    const std::string model = model_for(params);
    http::HTTPRequest request;
    request.method = "POST";
    request.url = base_url() + with_model(stream ? endpoint_.stream_path : endpoint_.complete_path, model);
    request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("Accept", stream ? "text/event-stream" : "application/json");
    for (auto& header : endpoint_headers()) request.headers.push_back(std::move(header));
    // The dialect alone shapes the body, from the params, the resolved model, the stream flag and
    // any routing.
    request.body = dialect_.request_body(params, model, stream, endpoint_.routing).dump();

    std::tie(request.timeout, request.idle_timeout) = timeouts_for(params, stream);
    // The stream response limit also bounds a whole reply's body.
    request.max_response_bytes = endpoint_.max_stream_response_bytes;
    return request;
}

std::string HTTPChat::quoted(const std::string& account, const std::string& server_text) const {
    // Redacted whole first: shortening first could cut the key and leave a part
    // of it that no longer matches.
    return account + ": " + core::excerpt(core::redact_secret(server_text, endpoint_.api_key));
}

// Status first, then the server's words. A 429 carries retry_after_seconds, which is -1 when the
// server named no readable delay.
void HTTPChat::fail(const http::HTTPResponse& response) const {
    const std::string message =
        quoted(endpoint_.provider_name + ": HTTP " + std::to_string(response.status), server_error_text(response.body));
    if (response.status == 429) throw model::RateLimitError(message, retry_after_seconds(response));
    throw std::runtime_error(message);
}

namespace {

// Rethrows the HTTP failure being handled with the provider's name in front.
[[noreturn]] void rethrow_named(const std::string& provider) {
    // Must be called inside a catch handler: the bare throw re-raises the exception being handled.
    // HTTPCancelled is tried first, so it keeps its own type and its reason.
    try {
        throw;
    } catch (const http::HTTPCancelled& stopped) {
        throw http::HTTPCancelled(provider + ": " + stopped.what(), stopped.reason());
    } catch (const http::HTTPError& error) {
        throw http::HTTPError(error.kind(), provider + ": " + error.what());
    }
}

}  // namespace

// One streamed reply as it is read: its bytes go through the event-stream
// parser into the dialect's decoder, which sends the text on.
class HTTPChat::StreamReading {
public:
    // The parser's sink is a lambda holding this, which is why the class is neither copyable nor
    // assignable. Events that arrive after the decoder reports finished are dropped. parser_ is
    // declared last, so emit_ and decoder_ are already built when it first uses them.
    StreamReading(const HTTPChat& chat, TextSink on_text)
        : on_text_(std::move(on_text)),
          decoder_(chat.dialect_.stream_decoder()),
          parser_(chat.endpoint_.max_stream_line_bytes, [this](const http::SSEEvent& event) {
              if (!decoder_->finished()) decoder_->on_event(event, emit_);
          }) {}
    StreamReading(const StreamReading&) = delete;
    StreamReading& operator=(const StreamReading&) = delete;

    // The body sink of the exchange.
    http::HTTPClient::BodySink sink() {
        // The parser signals a line over max_stream_line_bytes with std::length_error. It is
        // rethrown as a too_large HTTPError so the client's error path and rethrow_named handle it
        // like any transport failure.
        return [this](std::string_view bytes) {
            try {
                parser_.feed(bytes);
            } catch (const std::length_error& error) {
                throw http::HTTPError(http::HTTPError::Kind::too_large, error.what());
            }
        };
    }

    // Any unterminated last line is flushed first. An event the body cut off before its blank line
    // is reported to the decoder as a cut before the result is taken.
    model::ChatCompletion finish() {
        parser_.finish();
        if (parser_.ended_inside_event()) decoder_->on_cut();
        return decoder_->result();
    }

private:
    const TextSink on_text_;
    const TextSink emit_ = [this](const std::string& text) {
        if (on_text_) on_text_(text);
    };
    const std::unique_ptr<StreamDecoder> decoder_;
    http::SSEParser parser_;
};

std::runtime_error HTTPChat::reported(const ServerReportedError& error) const {
    return std::runtime_error(quoted(error.what(), error.server_text()));
}

// The status is checked before parsing, so an error page that is not JSON still reports its status
// and text. Only a JSON object reaches the dialect.
model::ChatCompletion HTTPChat::whole_reply(const http::HTTPResponse& response) const {
    if (!response.ok()) fail(response);
    const auto malformed = [&](const std::string& what) {
        return std::runtime_error(endpoint_.provider_name + ": " + what + " in the reply (HTTP " +
                                  std::to_string(response.status) + ")");
    };
    json reply;
    try {
        reply = parse_json(response.body);
    } catch (const JSONTextError& error) {
        throw malformed(error.what());
    }
    if (!reply.is_object()) throw malformed("malformed JSON: not an object");
    return dialect_.parse_reply(reply);
}

// The body has already gone through the decoder by now. A failed status still wins over whatever
// it decoded.
model::ChatCompletion HTTPChat::streamed_reply(const http::HTTPResponse& response, StreamReading& reading) const {
    if (!response.ok()) fail(response);
    return reading.finish();
}

// run_here drives the WebSocket coroutine to its end on the calling thread.
model::ChatCompletion HTTPChat::complete(const model::CompletionParams& params) const {
    if (websocket_) return core::run_here(over_websocket(params, nullptr, false));
    const http::HTTPRequest request = build_request(params, false);
    http::HTTPResponse response;
    try {
        response = client_->send(request, params.cancel_token);
    } catch (const http::HTTPError&) {
        rethrow_named(endpoint_.provider_name);
    }
    return whole_reply(response);
}

model::ChatCompletion HTTPChat::complete_stream(const model::CompletionParams& params, const TextSink& on_text) const {
    if (websocket_) return core::run_here(over_websocket(params, on_text, true));
    const http::HTTPRequest request = build_request(params, true);
    // reading must outlive the stream call, because the sink it hands out refers to it.
    StreamReading reading(*this, on_text);
    try {
        http::HTTPResponse response;
        try {
            response = client_->stream(request, reading.sink(), params.cancel_token);
        } catch (const http::HTTPError&) {
            rethrow_named(endpoint_.provider_name);
        }
        return streamed_reply(response, reading);
    } catch (const ServerReportedError& error) {
        throw reported(error);
    }
}

asio::awaitable<model::ChatCompletion> HTTPChat::complete_async(model::CompletionParams params) const {
    // A plain function that returns the chosen coroutine, so only one of the two frames is ever
    // made.
    if (websocket_) return over_websocket(std::move(params), nullptr, false);
    return exchange_async(std::move(params));
}

asio::awaitable<model::ChatCompletion> HTTPChat::exchange_async(model::CompletionParams params) const {
    // params is taken by value so it lives in the coroutine frame, past the caller's expression.
    http::HTTPRequest request = build_request(params, false);
    http::HTTPResponse response;
    try {
        response = co_await client_->send_async(std::move(request), params.cancel_token);
    } catch (const http::HTTPError&) {
        rethrow_named(endpoint_.provider_name);
    }
    co_return whole_reply(response);
}

asio::awaitable<model::ChatCompletion> HTTPChat::complete_stream_async(model::CompletionParams params,
                                                                       TextSink on_text) const {
    if (websocket_) return over_websocket(std::move(params), std::move(on_text), true);
    // Heap-allocated so its address stays fixed when it moves into the coroutine: the parser's
    // lambda and the sink both hold this.
    auto reading = std::make_unique<StreamReading>(*this, std::move(on_text));
    return stream_exchange_async(std::move(params), std::move(reading));
}

asio::awaitable<model::ChatCompletion> HTTPChat::stream_exchange_async(model::CompletionParams params,
                                                                       std::unique_ptr<StreamReading> reading) const {
    http::HTTPRequest request = build_request(params, true);
    try {
        http::HTTPResponse response;
        try {
            response = co_await client_->stream_async(std::move(request), reading->sink(), params.cancel_token);
        } catch (const http::HTTPError&) {
            rethrow_named(endpoint_.provider_name);
        }
        co_return streamed_reply(response, *reading);
    } catch (const ServerReportedError& error) {
        throw reported(error);
    }
}

TOVALINE_ASIO_FRAME_FALSE_REPORT_BEGIN
asio::awaitable<model::ChatCompletion> HTTPChat::over_websocket(model::CompletionParams params, TextSink on_text,
                                                                bool stream) const {
    const std::string model = model_for(params);
    WebSocketRequest request;
    std::string base = base_url();
    // The endpoint was checked as https:// (or loopback http://); its WebSocket twin is wss:// (ws://).
    base.replace(0, base.find("://"), base.starts_with("https") ? "wss" : "ws");
    request.url = base + with_model(endpoint_.stream_path, model);
    request.headers = endpoint_headers();
    request.secret = endpoint_.api_key;
    // The message is the request body under its "type"; the transport itself streams.
    json message = {{"type", std::string(dialect_.websocket_request_type())}};
    json body = dialect_.request_body(params, model, false, endpoint_.routing);
    for (auto& [name, value] : body.items()) message[name] = std::move(value);
    request.message = message.dump();
    std::tie(request.timeout, request.idle_timeout) = timeouts_for(params, stream);
    request.max_handshake_bytes = endpoint_.ws_max_handshake_bytes;
    request.max_frame_payload_bytes = endpoint_.ws_max_frame_payload_bytes;
    request.max_message_payload_bytes = endpoint_.ws_max_message_payload_bytes;
    request.max_response_bytes = endpoint_.max_stream_response_bytes;

    // The same decoder as the HTTP stream: each message is one event.
    const auto decoder = dialect_.stream_decoder();
    // emit and on_message capture locals by reference. These live in the coroutine frame, so they
    // stay valid across the co_await.
    const TextSink emit = [&](const std::string& text) {
        if (on_text) on_text(text);
    };
    // Each WebSocket message is decoded as one "message" event. The return value tells the
    // exchange whether the decoder has finished.
    const auto on_message = [&](std::string_view text) {
        decoder->on_event(http::SSEEvent{"message", std::string(text), {}}, emit);
        return decoder->finished();
    };
    try {
        http::HTTPResponse response;
        try {
            response = co_await websocket_->exchange(std::move(request), on_message, params.cancel_token);
        } catch (const http::HTTPError&) {
            rethrow_named(endpoint_.provider_name);
        }
        // 101 is the handshake's Switching Protocols. Any other status goes through fail, like an
        // HTTP error.
        if (response.status != 101) fail(response);
        co_return decoder->result();
    } catch (const WebSocketClosed& error) {
        const std::string account = endpoint_.provider_name + ": " + error.what();
        if (error.server_text().empty()) throw std::runtime_error(account);
        throw std::runtime_error(quoted(account, error.server_text()));
    } catch (const ServerReportedError& error) {
        throw reported(error);
    }
}
TOVALINE_ASIO_FRAME_FALSE_REPORT_END

}  // namespace tovaline::http
