/*
 * Parses a server-sent event stream fed in chunks of any size. A leading byte order mark is
 * dropped, and lines end at CR, LF or CRLF, even when a CRLF is split between chunks. Field lines
 * build up an event, and a blank line hands it to the sink. A line longer than max_line_bytes
 * throws std::length_error.
 */
#include "tovaline/http/sse.hpp"

#include <charconv>
#include <stdexcept>
#include <utility>

namespace tovaline::http {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::length_error line_too_long(std::size_t limit) {
    return std::length_error("event stream line exceeds " + std::to_string(limit) + " bytes");
}

}  // namespace

SSEParser::SSEParser(std::size_t max_line_bytes, Sink sink)
    : max_line_bytes_(max_line_bytes), sink_(std::move(sink)) {}

void SSEParser::feed(std::string_view bytes) {
    // A first chunk of one byte that matches the mark's start is held. A first chunk beginning
    // "data:" goes through at once.
    if (at_start_) {
        // The mark may itself arrive split; wait until there are enough bytes to tell.
        partial_.append(bytes);
        if (partial_.size() < kByteOrderMark.size() &&
            kByteOrderMark.starts_with(partial_)) {
            return;
        }
        at_start_ = false;
        std::string pending = std::move(partial_);
        partial_.clear();
        std::string_view rest = pending;
        if (rest.starts_with(kByteOrderMark)) rest.remove_prefix(kByteOrderMark.size());
        feed(rest);
        return;
    }
    while (!bytes.empty()) {
        // A CR that ended the last chunk and an LF that starts this one form one line end, not an
        // extra empty line that would dispatch an event.
        if (skip_lf_) {
            skip_lf_ = false;
            if (bytes.front() == '\n') {
                bytes.remove_prefix(1);
                continue;
            }
        }
        const std::size_t end = bytes.find_first_of("\r\n");
        if (end == std::string_view::npos) {
            // The limit counts the line without its terminator and is checked before the bytes are
            // kept, so the buffer never exceeds it.
            if (partial_.size() + bytes.size() > max_line_bytes_) throw line_too_long(max_line_bytes_);
            partial_.append(bytes);
            return;
        }
        if (partial_.size() + end > max_line_bytes_) throw line_too_long(max_line_bytes_);
        // A line wholly inside this chunk is passed as a view, without a copy.
        if (partial_.empty()) {
            take_line(bytes.substr(0, end));
        } else {
            partial_.append(bytes.substr(0, end));
            const std::string line = std::move(partial_);
            partial_.clear();
            take_line(line);
        }
        skip_lf_ = bytes[end] == '\r';
        bytes.remove_prefix(end + 1);
    }
}

void SSEParser::finish() {
    // A stream that ended while it was still deciding on the mark is parsed now.
    if (at_start_) {
        at_start_ = false;
        std::string pending = std::move(partial_);
        partial_.clear();
        feed(pending);
    }
    if (!partial_.empty()) {
        const std::string line = std::move(partial_);
        partial_.clear();
        take_line(line);
    }
    // Whatever event is still open never received its blank line: drop it, and
    // leave inside_event_ saying so.
    event_name_.clear();
    data_.clear();
    has_data_ = false;
}

void SSEParser::take_line(std::string_view line) {
    if (line.empty()) {
        dispatch();
        return;
    }
    if (line.front() == ':') return;  // comment (often a keep-alive)
    // Any line that is not a comment marks an event as open. dispatch clears the mark.
    inside_event_ = true;

    std::string_view field = line;
    std::string_view value;
    if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        field = line.substr(0, colon);
        value = line.substr(colon + 1);
        // Only one leading space is dropped: "data:  x" keeps " x".
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
        // Several data lines join with '\n': "data: a" then "data: b" gives "a\nb".
        if (has_data_) data_.push_back('\n');
        data_.append(value);
        has_data_ = true;
    } else if (field == "event") {
        event_name_.assign(value);
    } else if (field == "id") {
        // An id containing NUL is ignored. The last id is kept for the events that follow.
        if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
    } else if (field == "retry") {
        long long ms = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), ms);
        // Only a value that is all digits counts, so "-5", "" and "10s" leave retry_ms_ as it was.
        if (error == std::errc() && end == value.data() + value.size() && !value.empty() &&
            value.front() != '-') {
            retry_ms_ = ms;
        }
    }
    // Any other field is ignored, as the format requires.
}

void SSEParser::dispatch() {
    inside_event_ = false;
    // A blank line with no data sends nothing, but it still discards the pending event name.
    if (!has_data_) {
        event_name_.clear();
        return;
    }
    SSEEvent event{event_name_.empty() ? std::string("message") : std::move(event_name_),
                   std::move(data_), last_id_};
    event_name_.clear();
    data_.clear();
    has_data_ = false;
    sink_(event);
}

}  // namespace tovaline::http
