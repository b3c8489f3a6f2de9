/*
 * Watches each received piece, first the reply's head and then, after a 101 status, its frames.
 * Head bytes pass one at a time through take_head_byte, which counts them against the head bound,
 * gathers lines and hands on only the status line, the kept fields and the blank line. After a
 * 101, take_frame_byte reads each frame header byte by byte and scan skips the payload by count.
 * All state carries across calls, so a line or frame header split between two pieces resumes where
 * it stopped. A refusal stops every loop, and scan returns it again on each later call.
 */
#include "websocket_wire_scan.hpp"

#include <algorithm>
#include <array>

#include "tovaline/core/ascii_case.hpp"

namespace tovaline::http {

namespace {

// The head fields the handshake checks, and those an error report reads (body
// framing for the error text, the delay of a 429).
constexpr std::array<std::string_view, 9> kKeptFields = {
    "upgrade", "connection", "sec-websocket-accept", "sec-websocket-extensions", "sec-websocket-protocol",
    "content-length", "transfer-encoding", "retry-after", "retry-after-ms"};

// The name is the text before the first colon, compared whole and without trimming; a line with no
// colon is never kept.
bool kept_field(std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = line.substr(0, colon);
    return std::any_of(kKeptFields.begin(), kKeptFields.end(),
                       [&](std::string_view kept) { return core::equal_ignoring_ascii_case(kept, name); });
}

}  // namespace

// `at` ends at the end of the piece, or just past the byte that ended the head, so the rest of
// that piece is handled below as body or frames.
WireScan::Refusal WireScan::scan(std::string_view bytes, std::string& out) {
    std::size_t at = 0;
    for (; at < bytes.size() && refusal_ == Refusal::none && in_head_; ++at) take_head_byte(bytes[at], out);
    if (refusal_ != Refusal::none) return refusal_;
    // The head used up the whole piece. An unfinished line waits in line_ for the next call.
    if (at == bytes.size()) return refusal_;

    const std::string_view rest = bytes.substr(at);
    // A refused upgrade's body is handed on as it is, with no frame bound.
    if (!switching_) {
        out.append(rest);  // the body of a refused upgrade, read for its error text
        return refusal_;
    }
    // Example: payload_left_ 10 with 4 bytes left in the piece skips all 4 and carries 6 into the
    // next call.
    for (std::size_t i = 0; i < rest.size() && refusal_ == Refusal::none;) {
        if (payload_left_ > 0) {
            const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, rest.size() - i));
            payload_left_ -= skip;
            i += skip;
        } else {
            take_frame_byte(static_cast<unsigned char>(rest[i++]));
        }
    }
    // Nothing of this piece is handed on once a frame in it was refused.
    if (refusal_ == Refusal::none) out.append(rest);
    return refusal_;
}

void WireScan::take_head_byte(char c, std::string& out) {
    // Counted before the byte is stored, so the byte past the bound is neither buffered nor handed
    // on. With a bound of 4, the fifth byte refuses.
    if (++head_bytes_ > max_head_bytes_) {
        refusal_ = Refusal::handshake_too_large;
        return;
    }
    // line_ keeps the raw bytes with their terminator, so a kept line goes out exactly as
    // received. A bare LF also ends a line.
    line_.push_back(c);
    if (c != '\n') return;
    std::string_view content(line_);
    content.remove_suffix(1);
    if (content.ends_with('\r')) content.remove_suffix(1);
    if (first_line_) {
        first_line_ = false;
        // Only the exact prefix "HTTP/1.1 101" counts. Any other status leaves switching_ false,
        // and the rest of the stream is passed on as body.
        switching_ = content.starts_with("HTTP/1.1 101");
        out.append(line_);
    } else if (content.empty()) {
        in_head_ = false;
        out.append(line_);
    } else if (kept_field(content)) {
        out.append(line_);
    }
    line_.clear();
}

void WireScan::take_frame_byte(unsigned char byte) {
    // The buffer holds 14 bytes, the largest header: 2, plus 8 for the length, plus 4 for the
    // mask.
    frame_header_[header_have_++] = byte;
    // The full header size is known once the second byte is. Example: 0x81 then 0xFE gives length7
    // 126 and masked, so 2 + 2 + 4 = 8 bytes.
    if (header_have_ == 2) {
        const unsigned length7 = frame_header_[1] & 0x7f;
        const bool masked = (frame_header_[1] & 0x80) != 0;
        header_need_ = 2 + (length7 == 126 ? 2 : length7 == 127 ? 8 : 0) + (masked ? 4 : 0);
    }
    if (header_have_ < header_need_) return;

    const unsigned length7 = frame_header_[1] & 0x7f;
    std::uint64_t length = length7;
    // The extended length is big-endian from byte 2 on, and the mask key after it is not read.
    // Example: 126 followed by 0x01 0x00 gives 256.
    if (length7 >= 126) {
        const std::size_t size = length7 == 126 ? 2 : 8;
        length = 0;
        for (std::size_t i = 0; i < size; ++i) length = (length << 8) | frame_header_[2 + i];
    }
    // Checked on the header, so an oversized frame is refused before any of its payload is handed
    // on.
    if (length > max_frame_payload_bytes_) {
        refusal_ = Refusal::frame_too_large;
        return;
    }
    const bool final_frame = (frame_header_[0] & 0x80) != 0;
    // Bit 0x08 of the opcode marks control frames, which are opcodes 8 to 15. A continuation frame
    // with FIN set ends a data message too.
    const bool control = (frame_header_[0] & 0x08) != 0;
    // A control frame clears the flag, so at_message_end is false after a trailing ping.
    last_frame_ended_message_ = final_frame && !control;
    if (last_frame_ended_message_) ++messages_seen_;
    payload_left_ = length;
    // With a zero-length payload, the next byte already starts a new header.
    header_have_ = 0;
    header_need_ = 2;
}

}  // namespace tovaline::http
