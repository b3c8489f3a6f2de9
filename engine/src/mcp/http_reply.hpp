#pragma once
// Reads the reply to one POST as it arrives: a JSON body (one message, or a
// batch) is kept whole; an event stream is parsed event by event, and the
// server's own requests in it are collected for answering. Which of the two it
// is shows in the first byte that is not white space ('{' or '[' begin JSON,
// nothing else can begin a JSON-RPC body), so the stream can be read before the
// headers are looked at; finish() checks that the Content-Type agrees.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovaline/core/json.hpp"
#include "tovaline/http/sse.hpp"

namespace tovaline::mcp {

// Most requests of the server answered per reply: each answer is a POST of its
// own, and a server must not make one call cost the client without bound.
inline constexpr std::size_t kMaxAnswersPerReply = 16;

class HttpReply {
public:
    HttpReply(std::int64_t id, const std::string& server);

    // Takes the next bytes of the body; MCPError for a malformed event.
    void feed(std::string_view bytes);

    // True once an event stream has delivered the response: what the server
    // sends after it concerns nobody, and a server may hold the stream open.
    bool has_response() const noexcept { return response_.has_value(); }

    // The response, once the body has ended; MCPError when there is none or the
    // body is not what `content_type` says.
    json finish(const std::string& content_type);

    // Answers to the first kMaxAnswersPerReply requests the server sent in the
    // stream, in order; later ones go unanswered.
    std::vector<json>& answers() noexcept { return answers_; }

private:
    enum class Form { unknown, json, stream };

    void keep(std::string_view bytes);  // bounded by kMaxMessageBytes
    void take_event(const http::SseEvent& event);
    void take_message(json message);

    std::int64_t id_;
    const std::string& server_;
    Form form_ = Form::unknown;
    std::string body_;  // a JSON body, or the white space before the first byte
    http::SseParser parser_;
    std::optional<json> response_;
    std::vector<json> answers_;
};

}  // namespace tovaline::mcp
