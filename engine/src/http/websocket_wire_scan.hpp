#pragma once
// Watches the bytes a WebSocket client receives, below the WebSocket library, to
// hold two bounds the library cannot be told: the size of the handshake reply's
// head and the payload size of each frame, both checked before the bytes reach
// the library's buffers.
//
// The head's lines are also trimmed to the fields the handshake and its error
// report need (status line, upgrade fields, body framing, retry delays), so the
// library's own fixed head limit never refuses a reply this bound accepts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovaline::http {

class WireScan {
public:
    enum class Refusal { none, handshake_too_large, frame_too_large };

    WireScan(std::uint64_t max_head_bytes, std::uint64_t max_frame_payload_bytes)
        : max_head_bytes_(max_head_bytes), max_frame_payload_bytes_(max_frame_payload_bytes) {}

    // Takes bytes as received and appends what the library is to see to `out`.
    // Returns the refusal that stopped the stream (none: go on); once refused,
    // every later call refuses again.
    Refusal scan(std::string_view bytes, std::string& out);

    Refusal refusal() const noexcept { return refusal_; }

    // Data messages whose last frame has been seen so far, and whether the bytes
    // seen end exactly where one of them does (no frame after it, not even a
    // fragment or a control frame): how a client knows whether anything is still
    // buffered beyond the messages it has taken.
    std::uint64_t messages_seen() const noexcept { return messages_seen_; }
    // Of those, the ones whose last byte has been seen too.
    std::uint64_t messages_received() const noexcept {
        return messages_seen_ - (last_frame_ended_message_ && payload_left_ > 0 ? 1 : 0);
    }
    bool at_message_end() const noexcept {
        return !in_head_ && header_have_ == 0 && payload_left_ == 0 && last_frame_ended_message_;
    }

private:
    void take_head_byte(char c, std::string& out);
    void take_frame_byte(unsigned char byte);

    std::uint64_t max_head_bytes_;
    std::uint64_t max_frame_payload_bytes_;
    Refusal refusal_ = Refusal::none;

    // The head, line by line.
    bool in_head_ = true;
    std::uint64_t head_bytes_ = 0;
    std::string line_;
    bool first_line_ = true;
    bool switching_ = false;  // the status is 101: frames follow the head

    // The frames after the head: the header being read, then its payload skipped.
    unsigned char frame_header_[14] = {};
    std::size_t header_have_ = 0;
    std::size_t header_need_ = 2;
    std::uint64_t payload_left_ = 0;
    std::uint64_t messages_seen_ = 0;
    bool last_frame_ended_message_ = false;
};

}  // namespace tovaline::http
