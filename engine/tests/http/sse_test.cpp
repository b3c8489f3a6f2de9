/*
 * Checks SSEParser against tables of streams. Each stream is fed whole, one byte at a time and in
 * pieces of 2, 3 and 7 bytes, and the events reaching the sink must be the same for every split. A
 * second table checks ended_inside_event after finish, and single tests cover retry values, the
 * line length limit and exceptions thrown by the sink. Seen copies each SSEEvent's event, data and
 * id so that whole vectors compare with the defaulted ==.
 */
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

void feed_in_pieces(SSEParser& parser, const std::string& stream, std::size_t piece) {
    // The last piece may be shorter, since substr clamps: an 11-byte stream in pieces of 3 goes as
    // 3, 3, 3 and 2 bytes. finish is called once, after the last piece.
    for (std::size_t at = 0; at < stream.size(); at += piece) parser.feed(std::string_view(stream).substr(at, piece));
    parser.finish();
}

std::vector<Seen> parse_in_pieces(const std::string& stream, std::size_t piece) {
    std::vector<Seen> seen;
    // The 1024-byte line limit is far above any line in the tables.
    SSEParser parser(1024, [&](const SSEEvent& e) { seen.push_back({e.event, e.data, e.id}); });
    feed_in_pieces(parser, stream, piece);
    return seen;
}

// Whole, byte by byte and in odd-sized pieces, so a line break or byte order
// mark split across pieces is met.
std::vector<std::size_t> piece_sizes(const std::string& stream) { return {stream.size() + 1, 1, 2, 3, 7}; }

struct Case {
    const char* name;
    std::string stream;
    std::vector<Seen> expected;
    // Makes gtest print a case by its name rather than by its raw bytes.
    friend void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }
};

class SSECases : public ::testing::TestWithParam<Case> {};

TEST_P(SSECases, SameEventsWhateverThePieces) {
    const Case& c = GetParam();
    for (std::size_t piece : piece_sizes(c.stream)) {
        // The piece size goes into the failure message, so a fault that only one split triggers
        // shows which one.
        EXPECT_EQ(parse_in_pieces(c.stream, piece), c.expected) << "piece size " << piece;
    }
}

// The expected events encode the parser's rules: event defaults to "message"; data lines join with
// LF, so an empty data line adds a trailing LF; one space after the colon is stripped and a second
// kept; a field with no colon has an empty value; an event name with no data dispatches nothing;
// an id carries over to later events; a final event with no blank line is dropped at finish.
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

struct EndCase {
    const char* name;
    std::string stream;
    bool inside_event;
    friend void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }
};

class SSEEnds : public ::testing::TestWithParam<EndCase> {};

// A stream whose only end is its connection's is whole only when that comes
// between two events: any bytes of a begun event mean it was cut.
TEST_P(SSEEnds, SaysWhetherTheStreamStoppedInsideAnEvent) {
    const EndCase& c = GetParam();
    for (std::size_t piece : piece_sizes(c.stream)) {
        // The sink discards events; only the parser's state after finish is checked.
        SSEParser parser(1024, [](const SSEEvent&) {});
        feed_in_pieces(parser, c.stream, piece);
        EXPECT_EQ(parser.ended_inside_event(), c.inside_event) << "piece size " << piece;
    }
}

// A comment after the last complete event leaves the stream between events, while a comment, field
// or event name after a begun event leaves it inside one; extra blank lines after an event change
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Streams, SSEEnds,
    ::testing::Values(EndCase{"empty", "", false},
                      EndCase{"after_blank_line", "data: a\n\n", false},
                      EndCase{"after_extra_blank_lines", "data: a\n\n\n\n", false},
                      EndCase{"after_crlf_blank_line", "data: a\r\n\r\n", false},
                      EndCase{"after_cr_blank_line", "data: a\r\r", false},
                      EndCase{"after_unterminated_comment", "data: a\n\n: keep-alive", false},
                      EndCase{"inside_a_data_line", "data: a\n\ndata: {\"b", true},
                      EndCase{"before_the_blank_line", "data: a\n\ndata: b\n", true},
                      EndCase{"inside_a_field_name", "data: a\n\nda", true},
                      EndCase{"after_an_event_name", "data: a\n\nevent: delta\n", true},
                      EndCase{"after_a_comment_inside_an_event", "data: a\n: keep-alive\n", true},
                      EndCase{"after_a_cr_ended_data_line", "data: a\r\n\r\ndata: b\r", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SSEParser, RetryIsReadOnlyWhenAllDigits) {
    SSEParser parser(64, [](const SSEEvent&) {});
    // Only an all-digit value replaces retry_ms; "12x" and "-1" below both leave it at 1500.
    parser.feed("retry: 1500\n");
    EXPECT_EQ(parser.retry_ms(), 1500);
    parser.feed("retry: 12x\nretry: -1\n");
    EXPECT_EQ(parser.retry_ms(), 1500);
}

TEST(SSEParser, LineLongerThanLimitThrowsEvenAcrossPieces) {
    int events = 0;
    SSEParser exact(8, [&](const SSEEvent&) { ++events; });
    // The limit counts a line's bytes without its terminator: "data:123" is 8 and passes, while
    // "data:1234" is 9 and throws.
    exact.feed("data:123");  // 8 bytes: at the limit
    exact.feed("\n\n");
    EXPECT_EQ(events, 1);

    SSEParser whole(8, [](const SSEEvent&) {});
    EXPECT_THROW(whole.feed("data:1234\n"), std::length_error);

    // The count carries across feeds, so "data:" plus "12" is 7 bytes and the throw comes with the
    // third piece, when the line reaches 9.
    SSEParser pieces(8, [](const SSEEvent&) {});
    pieces.feed("data:");
    pieces.feed("12");
    EXPECT_THROW(pieces.feed("34"), std::length_error);
}

TEST(SSEParser, SinkExceptionPropagatesFromFeed) {
    SSEParser parser(64, [](const SSEEvent&) { throw std::runtime_error("stop"); });
    // The sink's exception leaves feed unchanged rather than being swallowed by the parser.
    EXPECT_THROW(parser.feed("data: a\n\n"), std::runtime_error);
}

}  // namespace
