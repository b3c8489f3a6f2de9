#include "tovaline/core/json.hpp"
#include "tovaline/core/json_string.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

using tovaline::json;

TEST(JSONMember, ReadsPresentMemberAndNullOtherwise) {
    const json object = {{"a", 1}, {"b", "two"}};
    EXPECT_EQ(tovaline::member(object, "a"), 1);
    EXPECT_EQ(tovaline::member(object, "b"), "two");
    EXPECT_TRUE(tovaline::member(object, "missing").is_null());
    // Non-objects never throw and never read out of bounds.
    for (const json& not_object : {json(), json(3), json("text"), json::array({1, 2})}) {
        EXPECT_TRUE(tovaline::member(not_object, "a").is_null());
    }
}

TEST(JSONOrder, ObjectsKeepInsertionOrder) {
    json object = json::object();
    object["z"] = 1;
    object["a"] = 2;
    EXPECT_EQ(object.dump(), R"({"z":1,"a":2})");
}

TEST(CanonicalText, SortsKeysAtEveryLevel) {
    json left = json::object();
    left["b"] = json::object({{"y", 1}, {"x", 2}});
    left["a"] = json::array({json::object({{"d", 1}, {"c", 2}})});
    json right = json::object();
    right["a"] = json::array({json::object({{"c", 2}, {"d", 1}})});
    right["b"] = json::object({{"x", 2}, {"y", 1}});
    EXPECT_EQ(tovaline::canonical_text(left), tovaline::canonical_text(right));
    EXPECT_EQ(tovaline::canonical_text(left), R"({"a":[{"c":2,"d":1}],"b":{"x":2,"y":1}})");
}

TEST(CanonicalText, InvalidUtf8DoesNotThrow) {
    const json bad = std::string("\xff\xfe");
    EXPECT_NO_THROW(tovaline::canonical_text(bad));
}

namespace {
// `depth` objects inside each other, with a sibling after the deepest so the
// outer objects grow after their first member is built.
std::string nested_objects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
    text += "1";
    for (std::size_t i = 0; i < depth; ++i) text += R"(,"b":1})";
    return text;
}
}  // namespace

TEST(ParseJSON, AcceptsNestingUpToTheLimit) {
    const json value = tovaline::parse_json(nested_objects(tovaline::kMaxJsonDepth));
    EXPECT_EQ(value.dump().size(), nested_objects(tovaline::kMaxJsonDepth).size());
    std::string arrays(tovaline::kMaxJsonDepth, '[');
    arrays += std::string(tovaline::kMaxJsonDepth, ']');
    EXPECT_NO_THROW(tovaline::parse_json(arrays));
}

TEST(ParseJSON, RefusesDeeperNestingWithoutBuildingIt) {
    // 100,000 levels overflowed the stack before the bound.
    for (const std::size_t depth : {tovaline::kMaxJsonDepth + 1, std::size_t{100'000}}) {
        try {
            tovaline::parse_json(nested_objects(depth));
            FAIL() << "accepted " << depth << " levels";
        } catch (const tovaline::JSONTextError& error) {
            EXPECT_STREQ(error.what(), "JSON nested deeper than 1000 levels");
        }
        EXPECT_TRUE(tovaline::parse_json_or_discarded(nested_objects(depth)).is_discarded());
    }
}

TEST(AppendCopies, AppendsEqualIndependentCopiesAfterWhatIsThere) {
    // Scalars, objects, arrays, and a value as deep as the engine takes.
    const json deep = tovaline::parse_json(nested_objects(tovaline::kMaxJsonDepth));
    const json source = json::array({1, "two", json::object({{"role", "user"}, {"content", "hi"}}),
                                     json::array({json::array({3}), json::object()}), deep});
    json::array_t into{json("kept")};
    const auto& elements = source.get_ref<const json::array_t&>();
    tovaline::append_copies(elements.begin() + 1, elements.end(), into);
    ASSERT_EQ(into.size(), 5u);
    EXPECT_EQ(into.front(), "kept");
    for (std::size_t i = 1; i < into.size(); ++i) EXPECT_EQ(into[i], elements[i]);
    into[2]["content"] = "changed";
    EXPECT_EQ(source[2]["content"], "hi");
    tovaline::append_copies(elements.end(), elements.end(), into);
    EXPECT_EQ(into.size(), 5u);
}

namespace {

// Bytes the C heap holds in use now (every arena, and blocks mapped on their own).
std::size_t heap_in_use() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

std::string repeated(const std::string& item, int count, const std::string& open = "[", const std::string& close = "]") {
    std::string text = open;
    for (int i = 0; i < count; ++i) text += (i > 0 ? "," : "") + item;
    return text + close;
}

struct HeapCase {
    const char* name;
    std::string text;
    friend void PrintTo(const HeapCase& c, std::ostream* out) { *out << c.name; }
};

class HeapBytesBelow : public ::testing::TestWithParam<HeapCase> {};

}  // namespace

// A bound on the memory of decoded values (the list cache's) holds only as
// well as this estimate: it must be what the allocator hands out, not the text's size.
TEST_P(HeapBytesBelow, IsWhatTheAllocatorHandsOutForTheValue) {
    const std::size_t before = heap_in_use();
    auto value = std::make_unique<json>(tovaline::parse_json(GetParam().text));
    const std::size_t held = heap_in_use() - before;
    if (held == 0) GTEST_SKIP() << "this allocator does not report what it holds";
    const std::size_t estimate = tovaline::heap_bytes_below(*value) + 32;  // and the block of the value itself
    EXPECT_NEAR(static_cast<double>(estimate), static_cast<double>(held), 0.05 * static_cast<double>(held));
}

INSTANTIATE_TEST_SUITE_P(
    Values, HeapBytesBelow,
    ::testing::Values(
        HeapCase{"short_messages", repeated(R"({"role":"user","content":"hello there"})", 2000)},
        HeapCase{"long_messages", repeated(R"({"role":"user","content":")" + std::string(2000, 'x') + R"("})", 500)},
        HeapCase{"long_keys_and_strings", repeated(R"({")" + std::string(40, 'k') + R"(":")" + std::string(40, 'v') + R"("})", 2000)},
        HeapCase{"numbers_and_literals", repeated("[1,2.5,true,null]", 2000)},
        HeapCase{"nested", std::string(500, '[') + std::string(500, ']')}),
    [](const ::testing::TestParamInfo<HeapCase>& info) { return std::string(info.param.name); });

TEST(ParseJSON, MalformedTextIsNamedInTheEnginesWords) {
    const std::pair<const char*, const char*> cases[] = {
        {"{not json", "malformed JSON at byte 3"},
        {"[1e999]", "malformed JSON: a number is out of range"},
        {"", "malformed JSON at byte 1"},
    };
    for (const auto& [text, message] : cases) {
        try {
            tovaline::parse_json(text);
            FAIL() << "accepted " << text;
        } catch (const tovaline::JSONTextError& error) {
            EXPECT_STREQ(error.what(), message) << text;
        }
    }
}

namespace tovaline::core {
namespace {

// The escaper reads eight bytes at a time: every character that needs an
// escape (and some that do not) at every offset around those eight-byte steps
// prints as the JSON library prints it.
TEST(JsonString, PrintsAsTheJsonLibraryAtEveryOffset) {
    const std::vector<std::string> characters{"\"", "\\", "\x01", "\x1f", "\n", "\t", " ", "\x7f", "/", "\xc3\xa9",
                                              "\xf0\x9f\x98\x80"};
    for (const std::string& character : characters) {
        for (std::size_t before = 0; before < 18; ++before) {
            for (std::size_t after : {0, 1, 7, 8, 9}) {
                const std::string text = std::string(before, 'a') + character + std::string(after, 'b');
                std::string printed = "x";
                append_json_string(text, printed);
                EXPECT_EQ(printed, "x" + json(text).dump()) << "before " << before << ", after " << after;
            }
        }
    }
}

}  // namespace
}  // namespace tovaline::core
