/*
 * Tests three canonical records, ProgramBundle, ProgramVersion and ProgramResult, each built from
 * its data struct with create(), turned into text with serialize_canonical() and read back with
 * parse(). A round trip must keep the id and give the same text again. Inconsistent data makes
 * create() throw std::invalid_argument, and so does any text edited without recomputing what
 * depends on it. The helpers build one valid data set per record, and each refusal case changes
 * one thing in a fresh copy of it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "tovaline/core/canonical_record.hpp"
#include "tovaline/program/program_bundle.hpp"
#include "tovaline/program/program_result.hpp"
#include "tovaline/program/program_version.hpp"

using namespace tovaline;
using namespace tovaline::program;

namespace {

// A digest in the accepted shape, "sha256:" followed by 64 characters; values of other shapes such
// as "abc" or "bundle" are refused below.
const std::string kDigest = "sha256:" + std::string(64, 'c');

// A minimal definition; the bundle's hash for "main" must equal the SHA-256 digest of its
// canonical JSON.
json main_graph() {
    return {{"schema_version", 1},
            {"nodes", {{"a", {{"type", "echo"}}}}},
            {"edges", json::array({{{"from", "__start__"}, {"to", "a"}}})}};
}

// Valid bundle data with two definitions, where entry_definition names the first.
ProgramBundleData bundle_data() {
    ProgramBundleData data;
    data.source_hash = kDigest;
    data.registry_fingerprint = kDigest;
    data.compiler_build_id = "tovaline-python-program/v1";
    data.execution_guarantee = ExecutionGuarantee::Recorded;
    data.entry_definition = "main";
    // Each definition is given with an empty hash: the test below finds it filled with the digest
    // of the definition, and a supplied hash that does not match is refused.
    data.sealed_core_definitions = {{"main", "", main_graph()}, {"helper", "", json{{"nodes", json::object()}}}};
    data.diagnostics = {{"W1", "unused channel", "main.js:3:7", json{{"channel", "x"}}}};
    return data;
}

// Valid result data; a Failed status needs a failure, and a Completed one must have none.
ProgramResultData result_data() {
    ProgramResultData data;
    data.status = ProgramTerminalStatus::Failed;
    data.run_id = "run-1";
    data.program_version_id = kDigest;
    data.output = json{{"answer", 42}};
    // The fifth and sixth values come back as core_steps and peak_concurrency.
    data.usage = {1, 2, 3, 4, 5, 6};
    // The largest values of each width, to check that they survive serialization.
    data.remaining_budget.wall_time_ms = UINT64_MAX;
    data.remaining_budget.max_concurrency = UINT32_MAX;
    data.execution_trace = {"start", "a", "end"};
    data.failure = ProgramFailure{"E_NODE", "node a failed", "op-1", "a", 3, json{{"why", "boom"}}};
    return data;
}

// Edits only the first occurrence of `from`; if `from` is absent, a test failure names it.
std::string replace(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

// Only std::invalid_argument passes: any other exception, or none, fails the test and prints the
// text.
template <class Record>
void expect_refused(const std::string& text) {
    EXPECT_THROW(Record::parse(text), std::invalid_argument) << text;
}

}  // namespace

TEST(ProgramBundle, RoundTripsAndHashesEachDefinition) {
    const ProgramBundle bundle = ProgramBundle::create(bundle_data());
    const auto definitions = bundle.sealed_core_definitions();
    ASSERT_EQ(definitions.size(), 2u);
    EXPECT_EQ(definitions[0].name, "main");  // the program's order, not sorted
    EXPECT_EQ(definitions[0].definition_hash, core::sha256_digest(core::canonical_json(main_graph())));
    // Parsing the serialized text and serializing it again must give the same bytes, so the form
    // is canonical.
    const ProgramBundle back = ProgramBundle::parse(bundle.serialize_canonical());
    EXPECT_EQ(back.id(), bundle.id());
    EXPECT_EQ(back.execution_guarantee(), ExecutionGuarantee::Recorded);
    EXPECT_EQ(back.diagnostics().at(0).location, "main.js:3:7");
    EXPECT_EQ(back.diagnostics().at(0).witness, (json{{"channel", "x"}}));
    EXPECT_EQ(back.entry_definition(), "main");
    EXPECT_EQ(back.serialize_canonical(), bundle.serialize_canonical());
}

TEST(ProgramBundle, RefusesInconsistentData) {
    // Each change breaks one rule: the digest shape, an empty field, an entry with no matching
    // definition, a duplicate or empty name, a non-object definition, a wrong supplied hash, an
    // out-of-range guarantee, or an entry set while there are no definitions.
    const std::function<void(ProgramBundleData&)> changes[] = {
        [](ProgramBundleData& d) { d.source_hash = "abc"; },
        [](ProgramBundleData& d) { d.registry_fingerprint = ""; },
        [](ProgramBundleData& d) { d.compiler_build_id = ""; },
        [](ProgramBundleData& d) { d.entry_definition = "nothing"; },
        [](ProgramBundleData& d) { d.sealed_core_definitions[1].name = "main"; },
        [](ProgramBundleData& d) { d.sealed_core_definitions[1].name = ""; },
        [](ProgramBundleData& d) { d.sealed_core_definitions[1].definition = json::array(); },
        [](ProgramBundleData& d) { d.sealed_core_definitions[0].definition_hash = kDigest; },
        [](ProgramBundleData& d) { d.execution_guarantee = static_cast<ExecutionGuarantee>(9); },
        [](ProgramBundleData& d) {
            d.sealed_core_definitions.clear();
            d.entry_definition = "main";
        },
    };
    for (const auto& change : changes) {
        ProgramBundleData data = bundle_data();
        change(data);
        EXPECT_THROW(ProgramBundle::create(std::move(data)), std::invalid_argument);
    }
    // An empty bundle is accepted only when entry_definition is empty too; the last change above
    // keeps "main" and is refused.
    ProgramBundleData empty = bundle_data();
    empty.sealed_core_definitions.clear();
    empty.entry_definition.clear();
    EXPECT_TRUE(ProgramBundle::create(std::move(empty)).sealed_core_definitions().empty());
}

TEST(ProgramBundle, ParseRefusesTamperedTexts) {
    const ProgramBundle bundle = ProgramBundle::create(bundle_data());
    const std::string text = bundle.serialize_canonical();
    const std::string definition_hash = bundle.sealed_core_definitions()[0].definition_hash;
    // A changed definition with its hash and the record id recomputed would be a
    // new bundle; changing only the definition, or only its hash, is refused.
    expect_refused<ProgramBundle>(replace(text, "\"type\":\"echo\"", "\"type\":\"shell\""));
    expect_refused<ProgramBundle>(replace(text, definition_hash, kDigest));
    expect_refused<ProgramBundle>(replace(text, definition_hash, ""));
    // substr(7) skips the 7-character "sha256:" prefix, so only the hex part of the id is swapped
    // for zeros.
    expect_refused<ProgramBundle>(replace(text, bundle.id().substr(7), std::string(64, '0')));
    // The guarantee is stored as its name, so a number in its place is refused.
    expect_refused<ProgramBundle>(replace(text, "\"execution_guarantee\":\"Recorded\"", "\"execution_guarantee\":1"));
}

TEST(ProgramVersion, RoundTripsAndRefusesBadData) {
    const ProgramVersion version = ProgramVersion::create({kDigest, "tenant-a", ExecutionGuarantee::Unmanaged});
    const ProgramVersion back = ProgramVersion::parse(version.serialize_canonical());
    EXPECT_EQ(back.id(), version.id());
    EXPECT_EQ(back.ownership_scope(), "tenant-a");
    EXPECT_EQ(back.execution_guarantee(), ExecutionGuarantee::Unmanaged);
    // The ownership scope is part of the id: "tenant-b" gives a different one.
    EXPECT_NE(ProgramVersion::create({kDigest, "tenant-b", ExecutionGuarantee::Unmanaged}).id(), version.id());
    EXPECT_THROW(ProgramVersion::create({"bundle", "tenant-a", ExecutionGuarantee::Strict}), std::invalid_argument);
    EXPECT_THROW(ProgramVersion::create({kDigest, "", ExecutionGuarantee::Strict}), std::invalid_argument);
    // A scope edited in the text no longer matches the stored id.
    expect_refused<ProgramVersion>(replace(version.serialize_canonical(), "tenant-a", "tenant-b"));
}

TEST(ProgramResult, RoundTripsEveryField) {
    const ProgramResult result = ProgramResult::create(result_data());
    const ProgramResult back = ProgramResult::parse(result.serialize_canonical());
    EXPECT_EQ(back.id(), result.id());
    EXPECT_EQ(back.status(), ProgramTerminalStatus::Failed);
    EXPECT_EQ(back.output(), (json{{"answer", 42}}));
    EXPECT_EQ(back.usage().peak_concurrency, 6u);
    EXPECT_EQ(back.usage().core_steps, 5u);
    EXPECT_EQ(back.remaining_budget().wall_time_ms, UINT64_MAX);
    EXPECT_EQ(back.remaining_budget().max_concurrency, UINT32_MAX);
    EXPECT_EQ(back.execution_trace(), (std::vector<std::string>{"start", "a", "end"}));
    ASSERT_TRUE(back.failure());
    EXPECT_EQ(back.failure()->attempts, 3u);
    EXPECT_EQ(back.failure()->witness, (json{{"why", "boom"}}));

    ProgramResultData completed = result_data();
    completed.status = ProgramTerminalStatus::Completed;
    // With no failure set, the parsed result's failure() is empty.
    completed.failure.reset();
    EXPECT_FALSE(ProgramResult::parse(ProgramResult::create(completed).serialize_canonical()).failure());
}

TEST(ProgramResult, RefusesInconsistentDataAndTexts) {
    ProgramResultData completed_with_failure = result_data();
    completed_with_failure.status = ProgramTerminalStatus::Completed;
    EXPECT_THROW(ProgramResult::create(completed_with_failure), std::invalid_argument);
    ProgramResultData failed_without = result_data();
    failed_without.failure.reset();
    EXPECT_THROW(ProgramResult::create(failed_without), std::invalid_argument);
    ProgramResultData no_run = result_data();
    no_run.run_id.clear();
    EXPECT_THROW(ProgramResult::create(no_run), std::invalid_argument);

    const std::string text = ProgramResult::create(result_data()).serialize_canonical();
    // 4294967296 is 2^32, one past UINT32_MAX, so the field is refused when it does not fit 32
    // bits; negative attempts, unknown status names and an edited output are refused too.
    expect_refused<ProgramResult>(replace(text, "\"peak_concurrency\":6", "\"peak_concurrency\":4294967296"));
    expect_refused<ProgramResult>(replace(text, "\"attempts\":3", "\"attempts\":-3"));
    expect_refused<ProgramResult>(replace(text, "\"status\":\"Failed\"", "\"status\":\"Done\""));
    expect_refused<ProgramResult>(replace(text, "\"answer\":42", "\"answer\":43"));
}
