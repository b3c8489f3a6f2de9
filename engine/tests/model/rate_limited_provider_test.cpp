// The rate-limit retrier: which calls are retried, how long it waits, when it gives up.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "tovaline/core/cancel_token.hpp"
#include "tovaline/model/rate_limited_provider.hpp"

namespace tovaline::model {
namespace {

// Refuses with the scripted delays (nullopt: an ordinary failure), then answers.
class ScriptedProvider : public model::Provider {
public:
    // Each call takes one entry from the front of `refusals`. A number throws RateLimitError with
    // that retry-after, nullopt throws std::invalid_argument, and an empty deque answers "answer".
    explicit ScriptedProvider(std::deque<std::optional<int>> refusals) : refusals_(std::move(refusals)) {}

    model::ChatCompletion complete(const model::CompletionParams&) override {
        // The count goes up before any refusal, so each error names its own call. For example, the
        // second call's refusal reads "(call 2)".
        ++calls;
        if (!refusals_.empty()) {
            const std::optional<int> refusal = refusals_.front();
            refusals_.pop_front();
            if (!refusal) throw std::invalid_argument("not a rate limit");
            throw model::RateLimitError("429 from upstream (call " + std::to_string(calls) + ")", *refusal);
        }
        model::ChatCompletion reply;
        reply.message.content = "answer";
        return reply;
    }

    // With stream_first set, "partial" reaches the listener before complete runs. Any refusal then
    // arrives after a chunk was delivered.
    model::ChatCompletion complete_stream(const model::CompletionParams& params, const model::ChunkCallback& on_chunk) override {
        if (stream_first && on_chunk) on_chunk("partial");
        return complete(params);
    }

    std::string get_name() const override { return "scripted"; }

    int calls = 0;
    bool stream_first = false;

private:
    std::deque<std::optional<int>> refusals_;
};

// Records the waits instead of sleeping.
class RecordingRetrier : public RateLimitedProvider {
public:
    // Both overrides append to the same `waits` vector and return at once. The sync and async
    // paths are therefore checked against the same expected list, and no test sleeps.
    RecordingRetrier(std::shared_ptr<model::Provider> inner, Config config) : RateLimitedProvider(std::move(inner), config) {}
    std::vector<int> waits;

protected:
    void wait_before_retry(std::int32_t seconds, const model::CompletionParams&) override { waits.push_back(seconds); }
    asio::awaitable<void> wait_before_retry_async(std::int32_t seconds, const model::CompletionParams&) override {
        waits.push_back(seconds);
        co_return;
    }
};

// The config fields are, in order: max retries, default wait, largest single wait, total-wait cap.
// The cases bear this out: {0,…} allows no retry, {3,30,…} waits 30 when there is no retry-after,
// {…,20,0} caps a 500 s wait to 20, and {…,25} stops at 25 s in all. A refusal of -1 means no
// retry-after, so the default wait applies. A refusal of 0 is honoured as a zero wait.
struct Case {
    const char* name;
    RateLimitedProvider::Config config;
    std::deque<std::optional<int>> refusals;
    std::vector<int> expected_waits;
    int expected_calls;
    bool succeeds;
};

// Makes gtest print a failing parameter by its case name instead of as raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class RetryAlgorithm : public ::testing::TestWithParam<Case> {};

// In "total_cap_shortens…" the cap is 25: the waits are 10, 10, then the 5 left. The fourth
// refusal finds no budget, so it ends after 4 calls. In "total_cap_reached_exactly" the cap is 20:
// after 10 and 10, the third refusal has 0 left and gives up. "gives_up_after_max_retries" stops
// at 3 calls, with the fourth refusal never used.
const Case kCases[] = {
    {"retry_after_is_honoured", {3, 30, 120, 0}, {7, 0}, {7, 0}, 3, true},
    {"default_wait_without_retry_after", {3, 30, 120, 0}, {-1}, {30}, 2, true},
    {"single_wait_capped", {3, 30, 20, 0}, {500, -1}, {20, 20}, 3, true},
    {"gives_up_after_max_retries", {2, 1, 120, 0}, {1, 1, 1, 1}, {1, 1}, 3, false},
    {"no_retries_allowed", {0, 1, 120, 0}, {1}, {}, 1, false},
    {"total_cap_shortens_the_last_wait_then_gives_up", {10, 30, 120, 25}, {10, 10, 10, 10}, {10, 10, 5}, 4, false},
    {"total_cap_reached_exactly", {10, 30, 120, 20}, {10, 10, 10}, {10, 10}, 3, false},
    {"zero_wait_retries_at_once", {3, 0, 120, 0}, {-1, -1}, {0, 0}, 3, true},
    {"other_failures_are_not_retried", {3, 1, 120, 0}, {std::nullopt}, {}, 1, false},
};

INSTANTIATE_TEST_SUITE_P(Table, RetryAlgorithm, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each case runs twice, synchronously and then as a coroutine. Each run gets a fresh
// ScriptedProvider and retrier, so the refusals start over and the calls and waits are counted
// from zero.
TEST_P(RetryAlgorithm, SyncAndAsyncAgree) {
    const Case& c = GetParam();
    for (const bool asynchronous : {false, true}) {
        auto inner = std::make_shared<ScriptedProvider>(c.refusals);
        RecordingRetrier retrier(inner, c.config);
        model::CompletionParams params;
        // The asynchronous branch drives a private io_context until the coroutine ends, then
        // result.get() returns the reply or rethrows.
        auto call = [&] {
            if (!asynchronous) return retrier.complete(params);
            asio::io_context io;
            auto result = asio::co_spawn(io, retrier.complete_async(params), asio::use_future);
            io.run();
            return result.get();
        };
        if (c.succeeds) {
            EXPECT_EQ(call().message.content, "answer");
        } else if (!c.refusals.empty() && !c.refusals.front()) {
            EXPECT_THROW(call(), std::invalid_argument);
        } else {
            try {
                call();
                ADD_FAILURE() << "expected the last RateLimitError";
            } catch (const model::RateLimitError& error) {
                // The error of the last attempt, not of the first.
                EXPECT_EQ(std::string(error.what()), "429 from upstream (call " + std::to_string(c.expected_calls) + ")");
            }
        }
        EXPECT_EQ(retrier.waits, c.expected_waits) << (asynchronous ? "async" : "sync");
        EXPECT_EQ(inner->calls, c.expected_calls) << (asynchronous ? "async" : "sync");
    }
}

// Config {} gives the defaults. A zero-second refusal with no chunk delivered yet is retried, so
// the inner provider is called twice.
TEST(RateLimitedProvider, StreamIsRetriedOnlyBeforeAnyChunkWasDelivered) {
    auto inner = std::make_shared<ScriptedProvider>(std::deque<std::optional<int>>{0});
    RecordingRetrier retrier(inner, {});
    std::vector<std::string> chunks;
    const model::ChunkCallback sink = [&](const std::string& chunk) { chunks.push_back(chunk); };
    EXPECT_EQ(retrier.complete_stream(model::CompletionParams{}, sink).message.content, "answer");
    EXPECT_EQ(inner->calls, 2);

    auto streaming = std::make_shared<ScriptedProvider>(std::deque<std::optional<int>>{0});
    streaming->stream_first = true;
    RecordingRetrier late(streaming, {});
    chunks.clear();
    // Here "partial" was already delivered when the refusal came. Retrying would repeat output, so
    // the error surfaces after one call.
    EXPECT_THROW(late.complete_stream(model::CompletionParams{}, sink), std::runtime_error);
    EXPECT_EQ(streaming->calls, 1);
    EXPECT_EQ(chunks, std::vector<std::string>{"partial"});
}

// Uses create, which keeps the real waits, with a 3600 s retry-after. The token is already
// cancelled, so the wait must end with std::system_error instead of sleeping an hour. The same
// params, token included, drive the async path too.
TEST(RateLimitedProvider, WaitsEndWhenTheCallIsCancelled) {
    auto inner = std::make_shared<ScriptedProvider>(std::deque<std::optional<int>>{3600});
    auto retrier = RateLimitedProvider::create(inner, {});
    model::CompletionParams params;
    params.cancel_token = std::make_shared<core::CancelToken>();
    params.cancel_token->cancel();
    EXPECT_THROW(retrier->complete(params), std::system_error);

    asio::io_context io;
    auto inner_async = std::make_shared<ScriptedProvider>(std::deque<std::optional<int>>{3600});
    auto retrier_async = RateLimitedProvider::create(inner_async, {});
    auto result = asio::co_spawn(io, retrier_async->complete_async(params), asio::use_future);
    io.run();
    EXPECT_THROW(result.get(), std::system_error);
}

// create rejects a null provider and a negative value in any of the four fields. {} yields the
// defaults 3, 30, 120 and 0, and get_name reports the wrapped provider's name.
TEST(RateLimitedProvider, RefusesAMissingProviderAndNegativeSettings) {
    EXPECT_THROW(RateLimitedProvider::create(nullptr, {}), std::invalid_argument);
    auto inner = std::make_shared<ScriptedProvider>(std::deque<std::optional<int>>{});
    for (RateLimitedProvider::Config bad : {RateLimitedProvider::Config{-1, 30, 120, 0}, {3, -1, 120, 0},
                                            {3, 30, -1, 0}, {3, 30, 120, -1}}) {
        EXPECT_THROW(RateLimitedProvider::create(inner, bad), std::invalid_argument);
    }
    const auto retrier = RateLimitedProvider::create(inner, {});
    EXPECT_EQ(retrier->get_name(), "scripted");
    EXPECT_EQ(retrier->config().max_retries, 3);
    EXPECT_EQ(retrier->config().default_wait_seconds, 30);
    EXPECT_EQ(retrier->config().max_wait_seconds, 120);
    EXPECT_EQ(retrier->config().max_total_wait_seconds, 0);
}

}  // namespace
}  // namespace tovaline::model
