/*
 * Tests two independent helpers: reading the max-steps flag from a run's JSON output, and summing
 * token usage, from one thread or many, into a snapshot clamped to 32-bit values.
 */
#include "tovaline/graph/run_result.hpp"
#include "tovaline/graph/usage_accumulator.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using tovaline::json;
using tovaline::graph::UsageAccumulator;
using tovaline::graph::RunResult;

// One run output as JSON text, and whether it should read as exhausted.
struct ExhaustedCase {
    const char* output;
    bool exhausted;
};

class MaxStepsExhausted : public testing::TestWithParam<ExhaustedCase> {};

// Only a boolean true at output._tovaline.max_steps_exhausted counts; strings, numbers, null, a
// missing key, a non-object under _tovaline, a top-level flag and a non-object output all read
// false.
TEST_P(MaxStepsExhausted, ReadsTrueOnlyForARealTrueFlag) {
    RunResult result;
    result.output = json::parse(GetParam().output);
    EXPECT_EQ(result.max_steps_exhausted(), GetParam().exhausted) << GetParam().output;
}

INSTANTIATE_TEST_SUITE_P(
    OutputShapes, MaxStepsExhausted,
    testing::Values(ExhaustedCase{R"({"_tovaline": {"max_steps_exhausted": true}})", true},
                    ExhaustedCase{R"({"a": 1, "_tovaline": {"max_steps_exhausted": true, "b": 2}})", true},
                    ExhaustedCase{R"({"_tovaline": {"max_steps_exhausted": false}})", false},
                    ExhaustedCase{R"({"_tovaline": {"max_steps_exhausted": null}})", false},
                    ExhaustedCase{R"({"_tovaline": {"max_steps_exhausted": "true"}})", false},
                    ExhaustedCase{R"({"_tovaline": {"max_steps_exhausted": 1}})", false},
                    ExhaustedCase{R"({"_tovaline": {}})", false},
                    ExhaustedCase{R"({"_tovaline": [true]})", false},
                    ExhaustedCase{R"({"max_steps_exhausted": true})", false},
                    ExhaustedCase{R"([{"_tovaline": {"max_steps_exhausted": true}}])", false},
                    ExhaustedCase{R"(null)", false}));

TEST(UsageAccumulator, SnapshotClampsEachTotalIntoThe32BitRange) {
    UsageAccumulator usage;
    // A fresh accumulator reports zero.
    EXPECT_EQ(usage.snapshot().total_tokens, 0);
    // As the snapshot shows, the arguments are prompt, completion and total: -5 clamps up to 0,
    // while half the int64 maximum and three billion clamp down to the int32 maximum.
    usage.add(-5, std::numeric_limits<std::int64_t>::max() / 2, 3000000000);
    const auto snapshot = usage.snapshot();
    EXPECT_EQ(snapshot.prompt_tokens, 0);
    EXPECT_EQ(snapshot.completion_tokens, std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(snapshot.total_tokens, std::numeric_limits<std::int32_t>::max());
    // clamped_total gives the same clamped total as the snapshot.
    EXPECT_EQ(usage.clamped_total(), std::numeric_limits<std::int32_t>::max());
}

TEST(UsageAccumulator, AddsFromManyThreadsWithoutLosingCounts) {
    UsageAccumulator usage;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            // Each add passes 1, 2 and 3 tokens, so 8 threads × 1000 adds give 8000, 16000 and
            // 24000; a lost update would show up as a smaller total.
            for (int k = 0; k < 1000; ++k) usage.add(tovaline::model::ChatCompletion::Usage{1, 2, 3});
        });
    for (auto& thread : threads) thread.join();
    const auto snapshot = usage.snapshot();
    EXPECT_EQ(snapshot.prompt_tokens, 8000);
    EXPECT_EQ(snapshot.completion_tokens, 16000);
    EXPECT_EQ(snapshot.total_tokens, 24000);
}

}  // namespace
