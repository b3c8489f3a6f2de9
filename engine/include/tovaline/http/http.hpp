#pragma once
// One HTTP exchange as the engine's clients see it: what to send, what came back,
// and how a transfer that did not complete is reported. Provider-neutral: model
// providers, tool servers and agent clients all speak through these records.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovaline/core/run_stopped.hpp"

namespace tovaline::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive lookup of the first header of that name.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

struct HTTPRequest {
    std::string method = "POST";
    std::string url;
    Headers headers;
    std::string body;
    // Whole exchange, from connecting to the last byte; zero means no overall limit.
    std::chrono::milliseconds timeout{60'000};
    // Longest silence between two bytes from the server (connecting included);
    // zero means no limit. Streams use this one, as they may legitimately run long.
    std::chrono::milliseconds idle_timeout{0};
    // Most body bytes accepted from the server, streamed or buffered.
    std::uint64_t max_response_bytes = 16 * 1024 * 1024;
    // Over a connection of its own, closed once the exchange ends. libcurl sends
    // a request again, unasked, when a connection it reused dies before any
    // answer: a request that may act on the server must never go twice.
    bool fresh_connection = false;
};

struct HTTPResponse {
    long status = 0;
    Headers headers;
    // The body when it was buffered: always for `send`, and for a `stream` whose
    // status was not 2xx (the server's error text).
    std::string body;

    bool ok() const noexcept { return status >= 200 && status < 300; }
    std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

// A transfer that produced no complete response. The message says what happened
// (never the request's headers, which may carry credentials).
class HTTPError : public std::runtime_error {
public:
    enum class Kind { transport, timeout, cancelled, too_large };

    HTTPError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// A transfer that the run's token stopped: an HTTPError of kind cancelled that
// also says why the run stopped.
class HTTPCancelled : public HTTPError, public core::RunStopped {
public:
    HTTPCancelled(const std::string& message, core::StopReason reason)
        : HTTPError(Kind::cancelled, message), core::RunStopped(reason) {}
};

// A failure the server reported in its own words, such as an error event in a
// stream or the reason given when it closed a WebSocket. what() is only the
// engine's account ("claude: stream error"); the server's text is kept apart,
// raw, because it may echo the API key: HTTPChat redacts it, then shortens it,
// before it reaches any message.
class ServerReportedError : public std::runtime_error {
public:
    ServerReportedError(const std::string& account, std::string server_text)
        : std::runtime_error(account), server_text_(std::move(server_text)) {}
    const std::string& server_text() const noexcept { return server_text_; }

private:
    std::string server_text_;
};

// Throws std::invalid_argument when a header name or value could end the header
// line early (CR, LF or NUL) or the name is empty or not a token. `what` names the
// offending field in the message; the value itself is never shown.
void check_header_field(std::string_view name, std::string_view value, std::string_view what = "header");

}  // namespace tovaline::http
