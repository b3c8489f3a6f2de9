/*
 * Checks RecordReader, which reads typed members of a JSON object under a label and refuses
 * anything else. Under default rules each fault becomes std::invalid_argument with a text such as
 * "<label>: member "<name>" <problem>". When ReadRules are given, the fault goes as a ReadFault to
 * the rules' fail callable, and that callable's own exception reaches the caller; if the callable
 * returns, the reader still throws. Lenient rules read null as absent and let unknown members
 * pass, but types and only() lists are still checked, and nested readers keep the rules they were
 * made under.
 */
#include "tovaline/core/record_reader.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace tovaline::core {
namespace {

// One member of each JSON kind, so any read can meet a wrong type: "none" is null, and "list"
// holds a string then a number, so an array-of-strings check fails at index 1.
const json kBody = json::parse(R"({"text": "t", "count": 7, "flag": true, "none": null,
                                   "list": ["a", 1], "inner": {"deep": 1}})");

using Read = std::function<void(RecordReader&)>;

// label names the instantiated test, read is the call expected to fail, and message is the whole
// text it must throw.
struct DefaultCase {
    const char* label;
    Read read;
    const char* message;
};

class DefaultRules : public testing::TestWithParam<DefaultCase> {};

// Sealed records and stored rows rely on these texts: they reach users as ValueError.
TEST_P(DefaultRules, RefuseWithInvalidArgumentNamingRecordAndMember) {
    // The label "sample" starts every expected message in the table below.
    RecordReader reader(kBody, "sample");
    try {
        GetParam().read(reader);
        // Reached only when the read returned; an exception of any other type escapes the catch
        // and also fails the test.
        FAIL() << "the read was accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), GetParam().message);
    }
}

// In "range" the comma runs u8 on count first (7 fits), then i32 on text, so only the second read
// faults. In "unread_members", finish refuses because count, flag and the rest were never read.
// "only_names_the_stranger" lists every member except inner, so inner is the one named.
INSTANTIATE_TEST_SUITE_P(
    Faults, DefaultRules,
    testing::Values(
        DefaultCase{"missing", [](RecordReader& r) { r.string("absent"); }, "sample: member \"absent\" is missing"},
        DefaultCase{"wrong_type", [](RecordReader& r) { r.boolean("text"); }, "sample: member \"text\" must be true or false"},
        DefaultCase{"null_is_a_value", [](RecordReader& r) { r.optional_string("none"); },
                    "sample: member \"none\" must be a string"},
        DefaultCase{"array_item", [](RecordReader& r) { r.strings("list"); },
                    "sample: member \"list\" must be an array of strings"},
        DefaultCase{"range", [](RecordReader& r) { r.u8("count"), r.i32("text"); },
                    "sample: member \"text\" must be a signed 32-bit integer"},
        DefaultCase{"unread_members", [](RecordReader& r) { r.string("text"), r.finish(); },
                    "sample: holds members this engine does not know"},
        DefaultCase{"only_names_the_stranger", [](RecordReader& r) { r.only({"text", "count", "flag", "none", "list"}); },
                    "sample: member \"inner\" is not a known member"},
        DefaultCase{"refused_by_caller", [](RecordReader& r) { r.refuse("count", "is too many"); },
                    "sample: member \"count\" is too many"}),
    [](const testing::TestParamInfo<DefaultCase>& info) { return std::string(info.param.label); });

// The constructor itself checks the kind, so an array fails before any member is read.
TEST(RecordReaderDefaults, RefuseANonObjectAtOnce) {
    try {
        const json array = json::array();
        RecordReader reader(array, "sample");
        FAIL() << "an array was read as a record";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "sample: expected an object");
    }
}

// A caller's own exception type, so the test sees that the callable's throw is what arrives.
struct ReplyError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Words every fault as "<kind> <path> <expected> <found>" and throws ReplyError.
[[noreturn]] void word_fault(const ReadFault& fault) {
    // Builds the path from where, then .name when there is one, then [index] for an array item:
    // where "reply", name "list" and index 1 give "reply.list[1]".
    std::string path(fault.where);
    if (!fault.name.empty()) path += "." + std::string(fault.name);
    if (fault.index) path += "[" + std::to_string(*fault.index) + "]";
    // Indexed by the enum value of fault.kind, so this order must follow that enum's order or the
    // expected texts below won't match.
    const char* kinds[] = {"not_an_object", "missing", "wrong_type", "unknown_member", "refused"};
    // The expected kind is printed as its number, and the found value as its JSON text, or "-"
    // when the fault carries none.
    throw ReplyError(std::string(kinds[static_cast<int>(fault.kind)]) + " " + path + " " +
                     std::to_string(static_cast<int>(fault.expected)) + " " +
                     (fault.found ? fault.found->dump() : "-") + " (" + std::string(fault.problem) + ")");
}

struct RuledCase {
    const char* label;
    ReadRules rules;
    Read read;
    const char* message;
};

class CallerRules : public testing::TestWithParam<RuledCase> {};

TEST_P(CallerRules, HandTheFaultToTheCallersCallable) {
    RecordReader reader(kBody, "reply", GetParam().rules);
    try {
        GetParam().read(reader);
        FAIL() << "the read was accepted";
    } catch (const ReplyError& error) {
        EXPECT_STREQ(error.what(), GetParam().message);
    }
}

// Designated initializers must follow the field order of ReadRules. kStrict keeps every default
// except fail; kLenient lets unknown members pass and reads null as absent.
const ReadRules kStrict{.fail = word_fault};
const ReadRules kLenient{.refuse_unknown = false, .null_is_absent = true, .fail = word_fault};

// Under kLenient a null member reads as missing, yet a wrong type still faults, and nested readers
// keep word_fault along with the where they are handed. strict_finish faults with no name because
// nothing was read. In the last case only() refuses "odd" even though kLenient lets unknown
// members pass at finish.
INSTANTIATE_TEST_SUITE_P(
    Faults, CallerRules,
    testing::Values(
        RuledCase{"missing", kStrict, [](RecordReader& r) { r.object("absent"); }, "missing reply.absent 1 - (is missing)"},
        RuledCase{"wrong_type_carries_the_value", kStrict, [](RecordReader& r) { r.string("count"); },
                  "wrong_type reply.count 3 7 (must be a string)"},
        RuledCase{"array_item_carries_its_index", kStrict, [](RecordReader& r) { r.optional_strings("list"); },
                  "wrong_type reply.list[1] 4 1 (must be an array of strings)"},
        RuledCase{"null_reads_as_missing", kLenient, [](RecordReader& r) { r.array("none"); },
                  "missing reply.none 2 - (is missing)"},
        RuledCase{"lenient_still_checks_types", kLenient, [](RecordReader& r) { r.optional_boolean("text"); },
                  "wrong_type reply.text 5 \"t\" (must be true or false)"},
        RuledCase{"nested_keeps_the_rules", kLenient,
                  [](RecordReader& r) { r.nested(r.object("inner"), "reply.inner").string("deep"); },
                  "wrong_type reply.inner.deep 3 1 (must be a string)"},
        RuledCase{"nested_non_object", kLenient, [](RecordReader& r) { r.nested(r.value("text"), "reply.text"); },
                  "not_an_object reply.text 1 \"t\" (expected an object)"},
        RuledCase{"strict_finish", kStrict, [](RecordReader& r) { r.finish(); },
                  "unknown_member reply 0 - (holds members this engine does not know)"},
        RuledCase{"only_skips_the_kept_prefix", kLenient,
                  [](RecordReader& r) {
                      // "x-kept" starts with the prefix given to only() and passes; "odd" is
                      // neither listed nor prefixed.
                      const json kept = {{"x-kept", 1}, {"odd", 2}};
                      r.nested(kept, "reply.inner").only({"deep"}, "x-");
                  },
                  "unknown_member reply.inner.odd 0 2 (is not a known member)"}),
    [](const testing::TestParamInfo<RuledCase>& info) { return std::string(info.param.label); });

// Absent or null reads as nothing: std::nullopt for optional values, nullptr for optional arrays
// and objects.
TEST(RecordReaderLenient, ReadsNullAndAbsentAsNothingAndAcceptsUnknownMembers) {
    RecordReader reader(kBody, "reply", kLenient);
    EXPECT_EQ(reader.optional_string("none"), std::nullopt);
    EXPECT_EQ(reader.optional_value("none"), std::nullopt);
    EXPECT_EQ(reader.optional_array("absent"), nullptr);
    EXPECT_EQ(reader.optional_object("none"), nullptr);
    EXPECT_EQ(reader.optional_boolean("flag"), true);
    EXPECT_EQ(reader.string("text"), "t");
    // finish passes with most members unread, since refuse_unknown is off.
    EXPECT_NO_THROW(reader.finish());
    const json upgraded = {{"x-upgraded-a", 1}, {"deep", 2}};
    // This reader uses default rules: only() with a prefix lets "x-upgraded-a" pass beside the
    // listed "deep".
    EXPECT_NO_THROW(RecordReader(upgraded, "reply").only({"deep"}, "x-upgraded-"));
}

TEST(RecordReaderRules, ACallableThatReturnsStillStopsTheRead) {
    int calls = 0;
    RecordReader reader(kBody, "sample", {.fail = [&calls](const ReadFault&) { ++calls; }});
    // The fail callable returns normally, so the reader throws std::invalid_argument itself, after
    // calling the callable exactly once.
    EXPECT_THROW(reader.string("absent"), std::invalid_argument);
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tovaline::core
