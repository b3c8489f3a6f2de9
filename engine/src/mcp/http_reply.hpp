#pragma once
// Reads the reply to one POST as it arrives: a JSON body (one message, or a
// batch) is kept whole; an event stream is parsed event by event, and the
// server's own requests in it are answered as they come, while the stream is
// open, since a server may wait for the answer before it responds. Which of the two it
// is shows in the first byte that is not white space ('{' or '[' begin JSON,
// nothing else can begin a JSON-RPC body), so the stream can be read before the
// headers are looked at; finish() checks that the Content-Type agrees.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tovaline/core/json.hpp"
#include "tovaline/http/sse.hpp"
#include "peer.hpp"

namespace tovaline::mcp {

// Most requests of the server answered per reply: each answer is a POST of its
// own, and a server must not make one call cost the client without bound.
inline constexpr std::size_t kMaxAnswersPerReply = 16;

class HTTPReply {
public:
    // Sends the client's answer to a request the server made; it must not throw.
    using Answer = std::function<void(const json& answer)>;

    // Answers the first kMaxAnswersPerReply requests the server sends, in order,
    // through `answer`; later ones go unanswered.
    // `server` quotes what the server chose; it outlives the reply.
    HTTPReply(std::int64_t id, const Peer& server, Answer answer);

    // Takes the next bytes of the body; MCPError for a malformed event.
    void feed(std::string_view bytes);

    // True once an event stream has delivered the response: what the server
    // sends after it concerns nobody, and a server may hold the stream open.
    bool has_response() const noexcept { return response_.has_value(); }

    // The response, once the body has ended; MCPError when there is none or the
    // body is not what `content_type` says.
    json finish(const std::string& content_type);

private:
    enum class Form { unknown, json, stream };

    void keep(std::string_view bytes);  // bounded by kMaxMessageBytes
    void take_event(const http::SSEEvent& event);
    void take_message(json message);

    std::int64_t id_;
    const Peer& server_;
    Form form_ = Form::unknown;
    std::string body_;  // a JSON body, or the white space before the first byte
    http::SSEParser parser_;
    std::optional<json> response_;
    Answer answer_;
    std::size_t answered_ = 0;
};

}  // namespace tovaline::mcp
