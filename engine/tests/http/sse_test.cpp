#include "tovaline/http/sse.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using tovaline::http::SSEEvent;
using tovaline::http::SSEParser;

namespace {

struct Seen {
    std::string event;
    std::string data;
    std::string id;
    bool operator==(const Seen&) const = default;
};

std::vector<Seen> parse_in_pieces(const std::string& stream, std::size_t piece) {
    std::vector<Seen> seen;
    SSEParser parser(1024, [&](const SSEEvent& e) { seen.push_back({e.event, e.data, e.id}); });
    for (std::size_t at = 0; at < stream.size(); at += piece) parser.feed(std::string_view(stream).substr(at, piece));
    parser.finish();
    return seen;
}

struct Case {
    const char* name;
    std::string stream;
    std::vector<Seen> expected;
    friend void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }
};

class SSECases : public ::testing::TestWithParam<Case> {};

// Every stream must parse the same whole, byte by byte and in odd-sized pieces,
// so a line break or byte order mark split across pieces is handled.
TEST_P(SSECases, SameEventsWhateverThePieces) {
    const Case& c = GetParam();
    for (std::size_t piece : {c.stream.size() + 1, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}}) {
        EXPECT_EQ(parse_in_pieces(c.stream, piece), c.expected) << "piece size " << piece;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, SSECases,
    ::testing::Values(
        Case{"single", "data: hello\n\n", {{"message", "hello", ""}}},
        Case{"data_lines_join_with_lf", "data: a\ndata: b\ndata:\n\n", {{"message", "a\nb\n", ""}}},
        Case{"named_event", "event: delta\ndata: x\n\ndata: y\n\n", {{"delta", "x", ""}, {"message", "y", ""}}},
        Case{"comments_ignored", ": keep-alive\n\n:\ndata: x\n\n", {{"message", "x", ""}}},
        Case{"crlf", "data: a\r\ndata: b\r\n\r\n", {{"message", "a\nb", ""}}},
        Case{"cr_only", "data: a\rdata: b\r\r", {{"message", "a\nb", ""}}},
        Case{"mixed_breaks", "data: a\r\n\rdata: b\n\r\n", {{"message", "a", ""}, {"message", "b", ""}}},
        Case{"one_space_stripped", "data:x\n\ndata:  y\n\n", {{"message", "x", ""}, {"message", " y", ""}}},
        Case{"field_without_colon", "data\n\n", {{"message", "", ""}}},
        Case{"event_without_data_is_no_event", "event: ping\n\ndata: z\n\n", {{"message", "z", ""}}},
        Case{"byte_order_mark", "\xEF\xBB\xBF" "data: x\n\n", {{"message", "x", ""}}},
        Case{"id_carries_over", "id: 7\ndata: a\n\ndata: b\n\n", {{"message", "a", "7"}, {"message", "b", "7"}}},
        Case{"unknown_fields_ignored", "foo: bar\ndata: a\n\n", {{"message", "a", ""}}},
        Case{"unterminated_event_dropped", "data: a\n\ndata: b", {{"message", "a", ""}}},
        Case{"json_payload_with_colons", "data: {\"a\":\"b:c\"}\n\n", {{"message", "{\"a\":\"b:c\"}", ""}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SSEParser, RetryIsReadOnlyWhenAllDigits) {
    SSEParser parser(64, [](const SSEEvent&) {});
    parser.feed("retry: 1500\n");
    EXPECT_EQ(parser.retry_ms(), 1500);
    parser.feed("retry: 12x\nretry: -1\n");
    EXPECT_EQ(parser.retry_ms(), 1500);
}

TEST(SSEParser, LineLongerThanLimitThrowsEvenAcrossPieces) {
    int events = 0;
    SSEParser exact(8, [&](const SSEEvent&) { ++events; });
    exact.feed("data:123");  // 8 bytes: at the limit
    exact.feed("\n\n");
    EXPECT_EQ(events, 1);

    SSEParser whole(8, [](const SSEEvent&) {});
    EXPECT_THROW(whole.feed("data:1234\n"), std::length_error);

    SSEParser pieces(8, [](const SSEEvent&) {});
    pieces.feed("data:");
    pieces.feed("12");
    EXPECT_THROW(pieces.feed("34"), std::length_error);
}

TEST(SSEParser, SinkExceptionPropagatesFromFeed) {
    SSEParser parser(64, [](const SSEEvent&) { throw std::runtime_error("stop"); });
    EXPECT_THROW(parser.feed("data: a\n\n"), std::runtime_error);
}

}  // namespace
