// Reading stored checkpoint and pending-write rows back: what a damaged row fails with.
#include "tovaline/checkpoint/checkpoint_codec.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

namespace tovaline::checkpoint {
namespace {

// A sound checkpoint document: every damaged case below patches one member of it. Its values sit
// inline in channel_values with no channel_blobs, so the round-trip test reads {"x": 1} back
// without any blob lookup.
const char* kDocument = R"({"channel_values": {"x": 1}, "channel_versions": {"x": 1}, "current_node": "a",
    "next_nodes": ["b"], "interrupt_phase": 0, "barrier_state": {"j": ["a"]}, "step": 2, "timestamp": 3,
    "schema_version": 1})";

// A shared-list lookup that finds nothing; none of these documents refers to a list.
std::optional<SharedList> no_list(const BlobAddress&) { return std::nullopt; }

// Returns the runtime_error message that decoding raises, or "decoded" if decoding succeeds, so a
// table row compares only text.
std::string decode_failure(const json& patch) {
    json document = json::parse(kDocument);
    // Under merge-patch rules a null member deletes the key: {"current_node": null} removes
    // current_node and must fail with "a member is missing".
    document.merge_patch(patch);
    // A non-object patch such as [1] replaces the whole document, so its own text becomes the row.
    // The row's thread "t" and checkpoint "c" are the names the expected message quotes.
    const CheckpointRow row{"t", "c", "", patch.is_object() ? document.dump() : patch.dump(), "{}"};
    try {
        // The blob lookup finds nothing, so any channel_blobs address that decoding looks up fails
        // as a missing value.
        decode_checkpoint(row, [](const BlobAddress&) { return std::optional<json>(); }, no_list);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "decoded";
}

struct Damaged {
    // For example, {"channel_blobs": [["x"]]} leaves out the address and fails as missing, while
    // [[1, "v"]] has a channel name that is not text and fails as the wrong type.
    const char* patch;  // JSON merge patch on a sound document; a non-object replaces it
    const char* problem;
};

class DamagedCheckpoints : public testing::TestWithParam<Damaged> {};

TEST_P(DamagedCheckpoints, FailNamingTheCheckpointAndTheProblem) {
    EXPECT_EQ(decode_failure(json::parse(GetParam().patch)),
              std::string("checkpoint 'c' of thread 't' is unreadable: ") + GetParam().problem);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DamagedCheckpoints,
    testing::Values(Damaged{R"({"current_node": null})", "a member is missing"},
                    Damaged{R"({"step": null})", "a member is missing"},
                    Damaged{R"({"current_node": 5})", "a member has the wrong type"},
                    Damaged{R"({"next_nodes": ["a", 1]})", "a member has the wrong type"},
                    Damaged{R"({"next_nodes": "a"})", "a member has the wrong type"},
                    Damaged{R"({"step": "2"})", "a member has the wrong type"},
                    Damaged{R"({"barrier_state": {"j": [1]}})", "a member has the wrong type"},
                    Damaged{R"({"channel_blobs": [[1, "v"]]})", "a member has the wrong type"},
                    Damaged{R"({"channel_blobs": [["x"]]})", "a member is missing"},
                    Damaged{R"([1])", "a member has the wrong type"}));

// The address is well formed but the lookup returns nothing, so the message names channel 'x'
// rather than calling the row unreadable.
TEST(DamagedCheckpoints, AMissingBlobNamesItsChannel) {
    EXPECT_EQ(decode_failure(json::parse(R"({"channel_blobs": [["x", "sha256:00"]]})")),
              "checkpoint 'c' of thread 't' refers to a missing value of channel 'x'");
}

// Rows from older writers: members this reader does not know pass, numbers convert as they always have.
TEST(StoredCheckpoints, ReadBackAcrossWritersAndVersions) {
    json document = json::parse(kDocument);
    // A member that the reader does not know is ignored rather than refused.
    document["written_by"] = "an older engine";
    // A step stored as the float 2.0 still reads back as the integer 2.
    document["step"] = 2.0;
    const Checkpoint read = decode_checkpoint({"t", "c", "p", document.dump(), R"({"source": "loop"})"},
                                              [](const BlobAddress&) { return std::optional<json>(); }, no_list);
    EXPECT_EQ(read.step, 2);
    EXPECT_EQ(read.next_nodes, std::vector<std::string>{"b"});
    EXPECT_EQ(read.barrier_state.at("j"), std::set<std::string>{"a"});
    EXPECT_EQ(read.channel_values, json::parse(R"({"x": 1})"));
    // Metadata comes from the row's own text, not from the document.
    EXPECT_EQ(read.metadata, json::parse(R"({"source": "loop"})"));
}

struct DamagedWrite {
    const char* document;
    const char* problem;
};

class DamagedWrites : public testing::TestWithParam<DamagedWrite> {};

TEST_P(DamagedWrites, FailNamingTheTask) {
    try {
        decode_write("w", "p", GetParam().document);
        // Reached only if decode_write returns; the catch below then never runs.
        FAIL() << "decoded";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), std::string("pending write of task 'w' is unreadable: ") + GetParam().problem);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DamagedWrites,
                         testing::Values(DamagedWrite{R"({"step": 1, "timestamp": 2})", "a member is missing"},
                                         DamagedWrite{R"({"node_name": 1, "step": 1, "timestamp": 2})",
                                                      "a member has the wrong type"},
                                         DamagedWrite{R"({"node_name": "n", "step": [], "timestamp": 2})",
                                                      "a member has the wrong type"},
                                         DamagedWrite{R"("text")", "a member has the wrong type"}));

}  // namespace
}  // namespace tovaline::checkpoint

namespace tovaline::checkpoint {
namespace {

// What one checkpoint is stored as, byte for byte, as earlier versions of the
// engine wrote it: rows already in databases are addressed by the digest of
// this text, so an unchanged value must keep its address across versions.
Checkpoint golden_checkpoint() {
    // NaN and the infinities have no JSON spelling; the encoded text below shows them tagged as
    // {"$tovaline_float": ...}.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    Checkpoint checkpoint;
    checkpoint.id = "c-1";
    checkpoint.thread_id = "t";
    checkpoint.parent_id = "c-0";
    checkpoint.channel_values = json::object();
    // Covers every escape class: quote, backslash, slash, low control bytes, DEL, and two-, three-
    // and four-byte UTF-8.
    checkpoint.channel_values["text"] =
        "quote\" back\\ slash/ ctl\x01\x1f\b\f\n\r\t del\x7f e\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80";
    checkpoint.channel_values["numbers"] =
        json::array({0, -1, std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::min(), 1.5,
                     1e15, 1e16, 1e-7, 0.1, -0.0, 1e300, 123456789.125, 5e-324, 2.0, nan, infinity, -infinity});
    // Objects that already use the reserved tag keys; the metadata below shows one such object
    // wrapped in {"$tovaline_object": ...} so that it reads back unchanged.
    checkpoint.channel_values["tags"] = json::array(
        {json{{"$tovaline_float", "NaN"}}, json{{"$tovaline_object", json::object()}},
         json{{"$tovaline_float", 1}, {"other", 2}}, json{{"a", json{{"$tovaline_float", json{{"$tovaline_object", 1}}}}}}});
    checkpoint.channel_values["shapes"] =
        json{{"empty_object", json::object()}, {"empty_array", json::array()}, {"null", nullptr}, {"yes", true},
             {"no", false}, {"k\"ey\n\xc3\xa9", json::array({json::array({json::array()})})}};
    // "z" before "a" checks that member order is kept and not sorted.
    checkpoint.channel_values["plain"] = json::array({"abc", 1, json{{"z", 1}, {"a", 2}}});
    checkpoint.channel_versions = json{{"text", 1}, {"numbers", 2}, {"tags", 3}, {"shapes", 4}, {"plain", 5}};
    checkpoint.current_node = "n\"ode";
    checkpoint.next_nodes = {"b", "c"};
    // After is stored as interrupt_phase 1.
    checkpoint.interrupt_phase = CheckpointPhase::After;
    checkpoint.barrier_state = {{"join", {"a", "b"}}};
    checkpoint.metadata = json{{"source", "loop"}, {"f", nan}, {"nested", json{{"$tovaline_float", "x"}}}};
    checkpoint.step = 7;
    checkpoint.timestamp = 1765700000000;
    return checkpoint;
}

TEST(StoredText, IsByteForByteWhatEarlierVersionsWrote) {
    // Each value's digest in the document covers its stored text.
    const EncodedCheckpoint encoded = encode_checkpoint(golden_checkpoint());
    // The document holds no values, only [channel, address] pairs in channel order, followed by
    // the other members and schema_version 4. The id and parent_id are not part of this text.
    EXPECT_EQ(encoded.document,
              R"({"channel_blobs":[)"
              R"(["text","sha256:74f4bcd948a12ed2828c81b0cf6acff57be6837d54d07af9c7e8b122da4d104b"],)"
              R"(["numbers","sha256:df2f7fdbc801d4dce614728c773e1c43a70cf82b93065f73634e0f3492f51e03"],)"
              R"(["tags","sha256:c5b88666ca62ef525e097c1175c2dfb0172543ae768425a6dbdb7f74a48acb1f"],)"
              R"(["shapes","sha256:8a164cafa6325ae27cfc1b11225a0bdb472021703c0a9a3080b269c4e0dc6a6a"],)"
              R"(["plain","sha256:f3cc86a44ee72e8b143075cd2dcb4a5869959ba1e7d8e6d25e8e89104955370d"]],)"
              R"("channel_versions":{"text":1,"numbers":2,"tags":3,"shapes":4,"plain":5},"current_node":"n\"ode",)"
              R"("next_nodes":["b","c"],"interrupt_phase":1,"barrier_state":{"join":["a","b"]},"step":7,)"
              R"("timestamp":1765700000000,"schema_version":4})");
    EXPECT_EQ(encoded.metadata,
              R"({"source":"loop","f":{"$tovaline_float":"NaN"},"nested":{"$tovaline_object":{"$tovaline_float":"x"}}})");
    // One blob per channel, in the same order as channel_blobs.
    ASSERT_EQ(encoded.blobs.size(), 5u);
    EXPECT_EQ(encoded.blobs[0].blob, "\"quote\\\" back\\\\ slash/ ctl\\u0001\\u001f\\b\\f\\n\\r\\t del\x7f e\xc3\xa9 "
                                     "\xe6\x97\xa5 \xf0\x9f\x98\x80\"");
    // Expected spellings: 1e15 becomes 1e+15, 2.0 keeps its ".0", -0.0 keeps its sign, and the
    // uint64 maximum and int64 minimum are written exactly.
    EXPECT_EQ(encoded.blobs[1].blob,
              R"([0,-1,18446744073709551615,-9223372036854775808,1.5,1e+15,1e+16,1e-07,0.1,-0.0,1e+300,123456789.125,)"
              R"(5e-324,2.0,{"$tovaline_float":"NaN"},{"$tovaline_float":"Infinity"},{"$tovaline_float":"-Infinity"}])");
}

TEST(StoredText, TextThatIsNotUtf8IsRefusedNamingTheCheckpoint) {
    Checkpoint checkpoint = golden_checkpoint();
    checkpoint.id = "c";
    checkpoint.thread_id = "t";
    // A lone 0xff byte can never start valid UTF-8. Placing it in a key checks that keys are
    // validated as well as values.
    checkpoint.channel_values = json{{"\xff", 1}};
    checkpoint.channel_versions = json{{"\xff", 1}};
    try {
        encode_checkpoint(checkpoint);
        FAIL() << "encoded";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "checkpoint 'c' of thread 't' cannot be stored: its state holds text that is not "
                                   "valid UTF-8");
    }
}

}  // namespace
}  // namespace tovaline::checkpoint
