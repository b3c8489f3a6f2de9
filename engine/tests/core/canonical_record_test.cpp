/*
 * Tests the byte-exact canonical JSON text and the sealed records built on it. canonical_json must
 * give one text per value, with sorted keys, no whitespace, shortest numbers and minimal escapes,
 * and must refuse what cannot round-trip. The UTF-8 and digest helpers are checked on their own.
 * seal_record, open_record and check_resealed are then held to one rule: a record's id is the
 * digest of its canonical text with the id left out.
 */
#include "tovaline/core/canonical_record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "tovaline/core/utf8.hpp"

using tovaline::json;
namespace core = tovaline::core;

// Keys sort by raw bytes at every level, so "Z" (0x5A) comes before "z" (0x7A) inside the nested
// object.
TEST(CanonicalJSON, SortsKeysBytewiseWithoutWhitespace) {
    json value = json::object();
    value["b"] = 1;
    value["a"] = json::array({json{{"z", true}, {"Z", nullptr}}});
    value["\xc3\xa9"] = "x";  // U+00E9 sorts after every ASCII key
    EXPECT_EQ(core::canonical_json(value), "{\"a\":[{\"Z\":null,\"z\":true}],\"b\":1,\"\xc3\xa9\":\"x\"}");
}

// A float keeps a fraction or exponent ("1.0", not "1"), so it parses back as a float. The loop
// checks that each double parses back to exactly the same value.
TEST(CanonicalJSON, NumbersAreShortestAndFloatsStayFloats) {
    EXPECT_EQ(core::canonical_json(json(0.1)), "0.1");
    EXPECT_EQ(core::canonical_json(json(1.0)), "1.0");
    EXPECT_EQ(core::canonical_json(json(-0.0)), "-0.0");
    EXPECT_EQ(core::canonical_json(json(1e300)), "1e+300");
    EXPECT_EQ(core::canonical_json(json(-7)), "-7");
    EXPECT_EQ(core::canonical_json(json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
    for (const double value : {0.1, 1.0 / 3.0, 5e-324, 1.7976931348623157e308, 123456789.125}) {
        EXPECT_EQ(json::parse(core::canonical_json(json(value))).get<double>(), value);
    }
}

// Only the quote, the backslash and control characters are escaped; 0x7f, the slash and multi-byte
// UTF-8 pass through as raw bytes.
TEST(CanonicalJSON, EscapesOnlyWhatJSONRequires) {
    EXPECT_EQ(core::canonical_json(json(std::string("q\"b\\n\n\t\x01\x7f/\xe2\x82\xac"))),
              "\"q\\\"b\\\\n\\n\\t\\u0001\x7f/\xe2\x82\xac\"");
}

// NaN, infinity and invalid UTF-8, whether in a string value or in a key, are all refused. The
// dump uses error_handler_t::replace so that the failure message can still print such a value.
TEST(CanonicalJSON, RefusesWhatCannotRoundTrip) {
    for (const json& bad : {json(std::nan("")), json(std::numeric_limits<double>::infinity()),
                            json(std::string("\xff")), json{{std::string("\xc0\x80"), 1}}}) {
        EXPECT_THROW(core::canonical_json(bad), std::invalid_argument) << bad.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    // Nesting 70 arrays deep is refused too.
    json deep = 1;
    for (int i = 0; i < 70; ++i) deep = json::array({deep});
    EXPECT_THROW(core::canonical_json(deep), std::invalid_argument);
}

TEST(Utf8, ValidatesStrictly) {
    EXPECT_TRUE(core::is_valid_utf8("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
    for (const char* bad : {"\x80", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\xf5"}) {
        EXPECT_FALSE(core::is_valid_utf8(bad)) << bad;
    }
}

// The form is "sha256:" followed by 64 lowercase hex digits.
TEST(Sha256Digest, IsPrefixedLowercaseHex) {
    EXPECT_EQ(core::sha256_digest("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256Digest, FormIsRecognised) {
    EXPECT_TRUE(core::is_sha256_digest(core::sha256_digest("x")));
    const std::string hex(64, 'a');
    // Refused in turn: empty, 63 or 65 digits, uppercase hex, a non-hex digit, a capitalised or
    // different prefix, and hex with no prefix.
    for (const std::string& bad : {std::string(), "sha256:" + hex.substr(1), "sha256:" + hex + "a",
                                   "sha256:" + std::string(64, 'A'), "sha256:" + std::string(63, 'a') + "g",
                                   "SHA256:" + hex, "sha512:" + hex, hex + "abcdefg"}) {
        EXPECT_FALSE(core::is_sha256_digest(bad)) << bad;
    }
}

// The sealed text holds format, id, record and type in sorted order. The id is the digest of that
// same text without the id member. Rebuilding it from a record whose keys are given in another
// order yields identical text.
TEST(SealedText, IdIsTheDigestOfTheTextWithoutIt) {
    const core::SealedText sealed = core::seal_record("thing", json{{"b", 2}, {"a", "x"}});
    EXPECT_EQ(sealed.text, "{\"format\":1,\"id\":\"" + sealed.id + "\",\"record\":{\"a\":\"x\",\"b\":2},\"type\":\"thing\"}");
    EXPECT_EQ(sealed.id, core::sha256_digest("{\"format\":1,\"record\":{\"a\":\"x\",\"b\":2},\"type\":\"thing\"}"));
    EXPECT_EQ(core::sealed_record_text("thing", sealed.id, json{{"a", "x"}, {"b", 2}}), sealed.text);

    const core::OpenedRecord opened = core::open_record("thing", sealed.text);
    EXPECT_EQ(opened.id, sealed.id);
    EXPECT_NO_THROW(core::check_resealed("thing", sealed.text, opened, sealed));
}

// Opening under a type other than the one sealed is refused.
TEST(SealedText, OpeningRefusesForeignOrMalformedTexts) {
    const core::SealedText sealed = core::seal_record("thing", json{{"a", 1}});
    EXPECT_THROW(core::open_record("other", sealed.text), std::invalid_argument);
    for (const std::string& bad : {std::string(""), std::string("[]"), std::string("{\"format\":1}"),
                                  std::string("{\"format\":2,\"id\":\"x\",\"record\":{},\"type\":\"thing\"}"),
                                  std::string("{\"format\":1,\"id\":1,\"record\":{},\"type\":\"thing\"}"),
                                  std::string("{\"format\":1,\"id\":\"x\",\"record\":[],\"type\":\"thing\"}"),
                                  std::string(100, '[') + std::string(100, ']'), std::string("{\"a\":\"\xff\"}")}) {
        EXPECT_THROW(core::open_record("thing", bad), std::invalid_argument) << bad;
    }
    // One byte over kMaxCanonicalBytes is refused even though it is only whitespace.
    EXPECT_THROW(core::open_record("thing", std::string(core::kMaxCanonicalBytes + 1, ' ')), std::invalid_argument);
}
