// The scan below the WebSocket library: the handshake head bound, the head
// trimmed to what the handshake needs, and each frame's payload bound, whatever
// pieces the bytes arrive in.
#include "../src/http/websocket_wire_scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tovaline::http::WireScan;

namespace {

const std::string kHead =
    "HTTP/1.1 101 Switching Protocols\r\n"
    "Server: padded-server/1.0\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
    "\r\n";

const std::string kTrimmedHead =
    "HTTP/1.1 101 Switching Protocols\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
    "\r\n";

std::string frame_header(std::uint64_t length, bool masked = false) {
    std::string header{'\x81'};
    const char mask = masked ? '\x80' : '\0';
    if (length < 126) {
        header += static_cast<char>(mask | static_cast<char>(length));
    } else if (length < 65536) {
        header += static_cast<char>(mask | 126);
        for (int shift = 8; shift >= 0; shift -= 8) header += static_cast<char>((length >> shift) & 0xff);
    } else {
        header += static_cast<char>(mask | 127);
        for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>((length >> shift) & 0xff);
    }
    if (masked) header += std::string(4, '\x5a');
    return header;
}

// Scans `bytes` in pieces of `piece` bytes; the refusal and what was handed on.
std::pair<WireScan::Refusal, std::string> scan(WireScan& scanner, const std::string& bytes, std::size_t piece) {
    std::string out;
    WireScan::Refusal refusal = WireScan::Refusal::none;
    for (std::size_t at = 0; at < bytes.size() && refusal == WireScan::Refusal::none; at += piece)
        refusal = scanner.scan(std::string_view(bytes).substr(at, piece), out);
    return {refusal, out};
}

}  // namespace

class WireScanPieces : public ::testing::TestWithParam<std::size_t> {};

TEST_P(WireScanPieces, HeadIsTrimmedAndFramesPassWithinTheirBound) {
    const std::string frames = frame_header(300) + std::string(300, 'a') + frame_header(70000) +
                               std::string(70000, 'b') + frame_header(5, true) + "hello";
    WireScan scanner(kHead.size(), 70000);
    const auto [refusal, out] = scan(scanner, kHead + frames, GetParam());
    EXPECT_EQ(refusal, WireScan::Refusal::none);
    EXPECT_EQ(out, kTrimmedHead + frames);
    EXPECT_EQ(scanner.messages_seen(), 3u);
    EXPECT_TRUE(scanner.at_message_end());
}

TEST_P(WireScanPieces, CountsWholeMessagesNotFragmentsOrControlFrames) {
    const std::string first_fragment = std::string{'\x01', '\x02'} + "ab";  // text, not final
    const std::string ping = std::string{'\x89', '\x01'} + "p";
    const std::string last_fragment = std::string{'\x80', '\x02'} + "cd";  // continuation, final
    WireScan scanner(kHead.size(), 100);
    scan(scanner, kHead + first_fragment + ping, GetParam());
    EXPECT_EQ(scanner.messages_seen(), 0u);
    EXPECT_FALSE(scanner.at_message_end());  // within a message
    scan(scanner, last_fragment.substr(0, 3), GetParam());
    EXPECT_EQ(scanner.messages_seen(), 1u);
    EXPECT_EQ(scanner.messages_received(), 0u);  // one payload byte still to come
    EXPECT_FALSE(scanner.at_message_end());
    scan(scanner, last_fragment.substr(3), GetParam());
    EXPECT_EQ(scanner.messages_received(), 1u);
    EXPECT_TRUE(scanner.at_message_end());
    // Anything after the message, a control frame or the start of the next one.
    for (const std::string& after : {ping, first_fragment}) {
        WireScan later(kHead.size(), 100);
        scan(later, kHead + first_fragment + last_fragment + after, GetParam());
        EXPECT_EQ(later.messages_seen(), 1u);
        EXPECT_EQ(later.messages_received(), 1u);
        EXPECT_FALSE(later.at_message_end());
    }
}

TEST_P(WireScanPieces, HeadOneByteOverItsBoundIsRefused) {
    WireScan scanner(kHead.size() - 1, 1000);
    EXPECT_EQ(scan(scanner, kHead, GetParam()).first, WireScan::Refusal::handshake_too_large);
}

TEST_P(WireScanPieces, FrameOneByteOverItsBoundIsRefusedAtItsHeader) {
    for (const std::uint64_t bound : {100ULL, 1000ULL, 100000ULL}) {
        WireScan scanner(kHead.size(), bound);
        // Only the header arrives: the refusal must not wait for the payload.
        const std::string header = frame_header(bound + 1);
        const auto [refusal, out] = scan(scanner, kHead + header, GetParam());
        EXPECT_EQ(refusal, WireScan::Refusal::frame_too_large) << bound;
        // At most the pieces of the header that came before the one completing it.
        EXPECT_LT(out.size(), kTrimmedHead.size() + header.size()) << bound;
        EXPECT_EQ(out.substr(0, kTrimmedHead.size()), kTrimmedHead) << bound;
    }
}

INSTANTIATE_TEST_SUITE_P(Pieces, WireScanPieces, ::testing::Values(1, 3, 7, 4096));

TEST(WireScan, BodyOfARefusedUpgradeIsNotReadAsFrames) {
    const std::string reply = "HTTP/1.1 401 Unauthorized\r\nX-Request-Id: 7\r\nContent-Length: 4\r\n\r\n\xff\xff\xff\xff";
    WireScan scanner(1000, 1);
    std::string out;
    EXPECT_EQ(scanner.scan(reply, out), WireScan::Refusal::none);
    EXPECT_EQ(out, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 4\r\n\r\n\xff\xff\xff\xff");
}
