/*
 * Checks the engine's helpers for text put into messages. printable escapes control bytes, C1
 * controls and malformed UTF-8 byte by byte as \xNN while keeping well-formed multibyte
 * characters, and quote wraps its result in single quotes. printable_ascii escapes every non-ASCII
 * byte, and excerpt blanks controls and cuts at a character boundary.
 */
#include "tovaline/core/message_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tovaline/core/utf8.hpp"

namespace tovaline::core {
namespace {

using namespace std::string_literals;

struct Case {
    std::string text;
    std::string printable;
};

class PrintableTest : public ::testing::TestWithParam<Case> {};

TEST_P(PrintableTest, EscapesWhatWouldCutOrGarbleAMessage) {
    const std::string out = printable(GetParam().text);
    EXPECT_EQ(out, GetParam().printable);
    // No NUL and valid UTF-8 in every output; and since escapes use only printable ASCII, a second
    // pass leaves the text as it is.
    EXPECT_EQ(out.find('\0'), std::string::npos);
    EXPECT_TRUE(is_valid_utf8(out));
    EXPECT_EQ(printable(out), out);  // escaping twice changes nothing
}

// U+0085 is a C1 control and escaped, the no-break space is kept; a surrogate's encoding and a
// truncated three-byte sequence are escaped byte by byte.
INSTANTIATE_TEST_SUITE_P(
    Texts, PrintableTest,
    ::testing::Values(Case{"plain name-1 ~", "plain name-1 ~"}, Case{"a\0b"s, "a\\x00b"},
                      Case{"line\nbreak\r\t", "line\\x0abreak\\x0d\\x09"}, Case{"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
                      Case{"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"},
                      Case{"c1\xc2\x85", "c1\\xc2\\x85"}, Case{"nbsp\xc2\xa0", "nbsp\xc2\xa0"},
                      Case{"bad\xff\xc3(", "bad\\xff\\xc3("}, Case{"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
                      Case{"cut\xe6\x97", "cut\\xe6\\x97"}, Case{"", ""}));

TEST(WithArticleTest, PicksTheArticleByTheFirstLetter) {
    EXPECT_EQ(with_article("dict"), "a dict");
    EXPECT_EQ(with_article("array"), "an array");
    EXPECT_EQ(with_article("object"), "an object");
    EXPECT_EQ(with_article("ExecutableKind"), "an ExecutableKind");
    EXPECT_EQ(with_article("ChatCompletion"), "a ChatCompletion");
    // With no first letter the article falls back to "a".
    EXPECT_EQ(with_article(""), "a ");
}

TEST(QuoteTest, PutsThePrintableTextBetweenSingleQuotes) {
    EXPECT_EQ(quote("node"), "'node'");
    EXPECT_EQ(quote("a\0b"s), "'a\\x00b'");
}

TEST(PrintableAsciiTest, EscapesEveryByteOutsidePrintableAscii) {
    EXPECT_EQ(printable_ascii("ok ~"), "ok ~");
    // Unlike printable, even the well-formed é is escaped byte by byte.
    EXPECT_EQ(printable_ascii("caf\xc3\xa9\n\0"s), "caf\\xc3\\xa9\\x0a\\x00");
}

TEST(ExcerptTest, CutsLongTextAtACharacterBoundaryAndBlanksControls) {
    EXPECT_EQ(excerpt("short\ttext\n"), "short text ");
    EXPECT_EQ(excerpt("abcdef", 3), "abc...");
    // A cut at 3 would split é, which takes bytes 2 and 3, so it backs off to 2.
    EXPECT_EQ(excerpt("ab\xc3\xa9", 3), "ab...");  // never half of the two-byte character
    // A text of exactly kMaxQuotedBytes is kept whole, with no ellipsis.
    EXPECT_EQ(excerpt(std::string(kMaxQuotedBytes, 'x')), std::string(kMaxQuotedBytes, 'x'));
}

}  // namespace
}  // namespace tovaline::core
