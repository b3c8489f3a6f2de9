/*
 * Reads the reply to one POST. The body's form is fixed by its first non-white byte: a JSON body
 * is kept whole under kMaxMessageBytes, and stream bytes go through the SSE parser, whose events
 * come back through take_event into take_message. take_message keeps the first response matching
 * id_, answers the server's requests up to kMaxAnswersPerReply, and fails at once on an unusable
 * response. finish runs last: it checks the content type against the form, then flushes the parser
 * or parses the kept JSON, and requires a response. Length errors from the parser become MCPError.
 */
#include "http_reply.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "protocol.hpp"
#include "tovaline/core/ascii_case.hpp"
#include "tovaline/mcp/errors.hpp"

namespace tovaline::mcp {

namespace {

// The four white-space characters JSON allows between tokens.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }


}  // namespace

HTTPReply::HTTPReply(std::int64_t id, const Peer& server, Answer answer)
    : id_(id), server_(server), parser_(kMaxMessageBytes, [this](const http::SSEEvent& event) { take_event(event); }),
      answer_(std::move(answer)) {}

void HTTPReply::feed(std::string_view bytes) {
    if (form_ == Form::unknown) {
        const auto first = std::find_if_not(bytes.begin(), bytes.end(), is_space);
        // So far the body is all white space. It is kept so that a stream gets these bytes first,
        // and so that they count toward the JSON bound.
        if (first == bytes.end()) {
            keep(bytes);
            return;
        }
        form_ = (*first == '{' || *first == '[') ? Form::json : Form::stream;
        if (form_ == Form::stream) {
            // The kept white space is fed ahead of this piece so that the parser sees the bytes in
            // order. body_ is emptied and stays unused for a stream.
            const std::string leading = std::exchange(body_, {});
            parser_.feed(leading);
        }
    }
    if (form_ == Form::json) {
        keep(bytes);
        return;
    }
    try {
        parser_.feed(bytes);
    } catch (const std::length_error& error) {
        throw MCPError(server_.name() + ": malformed reply: " + error.what());
    }
}

// The size is checked before appending. With a bound of 10 and 8 bytes kept, 3 more bytes throw
// and nothing is appended.
void HTTPReply::keep(std::string_view bytes) {
    if (body_.size() + bytes.size() > kMaxMessageBytes)
        throw MCPError(server_.name() + ": malformed reply: a JSON body longer than " +
                       std::to_string(kMaxMessageBytes) + " bytes");
    body_.append(bytes);
}

void HTTPReply::take_event(const http::SSEEvent& event) {
    if (event.data.empty()) return;  // a priming event that only carries an id
    take_message(parse_message(event.data, server_.name()));
}

void HTTPReply::take_message(json message) {
    switch (kind_of(message)) {
        case MessageKind::response:
            // Only the first response with the matching id is kept. Later duplicates and responses
            // to other ids are ignored.
            if (!response_ && response_id(message) == id_) response_ = std::move(message);
            break;
        case MessageKind::request:
            // The count covers the whole reply, batch or stream. Requests beyond it are dropped
            // without an answer.
            if (answered_ < kMaxAnswersPerReply) {
                ++answered_;
                answer_(answer_server_request(message));
            }
            break;
        case MessageKind::invalid:
            // Meant as the response, and unusable: the call fails now, not when a held stream ends.
            if (message.is_object() && response_id(message) == id_)
                throw MCPError(server_.name() + ": malformed reply: " + missing_outcome(id_));
            break;
        case MessageKind::notification:
            break;  // needs no answer
    }
}

json HTTPReply::finish(const std::string& content_type) {
    // Compared lowercased and by prefix, so parameters such as "; charset=utf-8" still match.
    const std::string type = core::ascii_lowercase(content_type);
    const bool says_stream = type.starts_with("text/event-stream");
    if (!says_stream && !type.starts_with("application/json"))
        throw MCPError(server_.name() + ": malformed reply: unexpected content type " + server_.quote(content_type));
    // An empty or all-white body never fixed a form.
    if (form_ == Form::unknown) throw MCPError(server_.name() + ": malformed reply: the body is empty");
    // Example: a Content-Type of application/json over a body beginning with "data:" was read as a
    // stream, so it fails here.
    if (says_stream != (form_ == Form::stream))
        throw MCPError(server_.name() + ": malformed reply: the body is not " + server_.quote(content_type));
    if (form_ == Form::stream) {
        try {
            parser_.finish();
        } catch (const std::length_error& error) {
            throw MCPError(server_.name() + ": malformed reply: " + error.what());
        }
    } else {
        json body = parse_message(body_, server_.name());
        if (body.is_array()) {
            // Each element of a batch goes through take_message in order, so requests in a batch
            // are answered during finish.
            for (json& message : body) take_message(std::move(message));
        } else {
            take_message(std::move(body));
        }
    }
    if (!response_)
        throw MCPError(server_.name() + ": the reply holds no response to request " + std::to_string(id_));
    // The response is moved out, so finish yields it only once.
    return std::move(*response_);
}

}  // namespace tovaline::mcp
