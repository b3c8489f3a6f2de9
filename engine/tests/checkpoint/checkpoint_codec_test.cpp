// Reading stored checkpoint and pending-write rows back: what a damaged row fails with.
#include "tovaline/checkpoint/checkpoint_codec.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace tovaline::checkpoint {
namespace {

const char* kDocument = R"({"channel_values": {"x": 1}, "channel_versions": {"x": 1}, "current_node": "a",
    "next_nodes": ["b"], "interrupt_phase": 0, "barrier_state": {"j": ["a"]}, "step": 2, "timestamp": 3,
    "schema_version": 1})";

std::string decode_failure(const json& patch) {
    json document = json::parse(kDocument);
    document.merge_patch(patch);
    const CheckpointRow row{"t", "c", "", patch.is_object() ? document.dump() : patch.dump(), "{}"};
    try {
        decode_checkpoint(row, [](const BlobAddress&) { return std::optional<json>(); });
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "decoded";
}

struct Damaged {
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

TEST(DamagedCheckpoints, AMissingBlobNamesItsChannel) {
    EXPECT_EQ(decode_failure(json::parse(R"({"channel_blobs": [["x", "sha256:00"]]})")),
              "checkpoint 'c' of thread 't' refers to a missing value of channel 'x'");
}

// Rows from older writers: members this reader does not know pass, numbers convert as they always have.
TEST(StoredCheckpoints, ReadBackAcrossWritersAndVersions) {
    json document = json::parse(kDocument);
    document["written_by"] = "an older engine";
    document["step"] = 2.0;
    const Checkpoint read = decode_checkpoint({"t", "c", "p", document.dump(), R"({"source": "loop"})"},
                                              [](const BlobAddress&) { return std::optional<json>(); });
    EXPECT_EQ(read.step, 2);
    EXPECT_EQ(read.next_nodes, std::vector<std::string>{"b"});
    EXPECT_EQ(read.barrier_state.at("j"), std::set<std::string>{"a"});
    EXPECT_EQ(read.channel_values, json::parse(R"({"x": 1})"));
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
