#pragma once
// Incremental parser of a Server-Sent-Events stream. Bytes arrive in arbitrary
// pieces; whole events come out. Lines end in CR LF, LF or CR (a CR LF split
// across two pieces counts once); "data:" lines of one event are joined with LF;
// "event:" names the event ("message" when absent); lines starting with ':' are
// comments; a blank line dispatches. An event still open when the stream ends is
// dropped, as a stream that stops mid-event did not deliver it; the parser says
// so, for streams whose only end is their connection's.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tovaline::http {

struct SSEEvent {
    std::string event;  // "message" unless the stream named it
    std::string data;
    std::string id;     // the last event id seen so far in the stream
};

class SSEParser {
public:
    using Sink = std::function<void(const SSEEvent&)>;

    // A line longer than `max_line_bytes` (line break excluded) throws
    // std::length_error, so a peer cannot make the parser buffer without bound.
    SSEParser(std::size_t max_line_bytes, Sink sink);

    void feed(std::string_view bytes);
    // Ends the stream: an unterminated last line is still read as a line, but an
    // event without its closing blank line is dropped.
    void finish();

    // After finish(): whether the stream stopped inside an event, that is with
    // bytes of one (other than comments) read and its closing blank line not.
    bool ended_inside_event() const noexcept { return inside_event_; }

    // The reconnection delay the stream asked for ("retry:"), or -1.
    long long retry_ms() const noexcept { return retry_ms_; }

private:
    void take_line(std::string_view line);
    void dispatch();

    std::size_t max_line_bytes_;
    Sink sink_;
    std::string partial_;        // bytes of a line whose end has not arrived yet
    bool skip_lf_ = false;       // the previous piece ended in CR
    bool at_start_ = true;       // a leading byte order mark is still to be dropped
    std::string event_name_;
    std::string data_;
    bool has_data_ = false;
    bool inside_event_ = false;  // a field line of the current event has been read
    std::string last_id_;
    long long retry_ms_ = -1;
};

}  // namespace tovaline::http
