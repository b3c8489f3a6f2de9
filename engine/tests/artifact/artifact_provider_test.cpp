/*
 * These tests drive ArtifactProvider::execute through the test providers in each execution mode
 * and check the returned ArtifactOperation together with the counters each provider keeps.
 * Requests come from request_in, so their operation, input and key are fixed, and the echoed
 * output and the "job-k1" ids can be compared with what was sent. Cancellation tests start a
 * thread through cancel_when that blocks until the provider reports that a call has entered, then
 * cancels the request's token. The thread is joined only after execute returns.
 */
#include "tovaline/artifact/artifact_provider.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "artifact/test_providers.hpp"

namespace {

using namespace tovaline::artifact;
using namespace tovaline::artifact::testing;
using tovaline::core::CancelToken;
using std::chrono::milliseconds;

// Defaults to 60 poll attempts with no wait between polls. The idempotency key "k1" is what
// JobProvider turns into the id "job-k1".
ArtifactRequest request_in(ArtifactExecutionMode mode, std::uint32_t max_attempts = 60, milliseconds interval = milliseconds(0)) {
    ArtifactRequest request;
    request.operation = "render";
    request.input = {{"prompt", "a lighthouse"}};
    request.idempotency_key = "k1";
    request.mode = mode;
    request.poll.max_attempts = max_attempts;
    request.poll.interval = interval;
    return request;
}

// Cancels `token` from another thread once `ready` says the call is waiting.
template <class Ready>
std::thread cancel_when(std::shared_ptr<CancelToken> token, Ready ready) {
    // The token is moved into the thread so it stays alive there. ready() blocks (EntryCounter
    // waits up to 30 s) so that the cancel lands while the call is waiting, not before it starts.
    return std::thread([token = std::move(token), ready] {
        ready();
        token->cancel();
    });
}

// Cancelled is terminal but counts as neither succeeded nor failed, while TimedOut counts as
// failed. An out-of-range status (9) makes all three predicates false.
TEST(ArtifactOperation, PredicatesFollowTheStatus) {
    struct Case {
        ArtifactOperationStatus status;
        bool terminal, succeeded, failed;
    };
    const Case cases[] = {
        {ArtifactOperationStatus::Queued, false, false, false},
        {ArtifactOperationStatus::Running, false, false, false},
        {ArtifactOperationStatus::Succeeded, true, true, false},
        {ArtifactOperationStatus::Failed, true, false, true},
        {ArtifactOperationStatus::Cancelled, true, false, false},
        {ArtifactOperationStatus::TimedOut, true, false, true},
        {static_cast<ArtifactOperationStatus>(9), false, false, false},
    };
    for (const Case& c : cases) {
        ArtifactOperation operation;
        operation.status = c.status;
        SCOPED_TRACE(static_cast<int>(c.status));
        EXPECT_EQ(operation.terminal(), c.terminal);
        EXPECT_EQ(operation.succeeded(), c.succeeded);
        EXPECT_EQ(operation.failed(), c.failed);
    }
}

// EchoProvider builds its id from its call count, so the first call yields "echo-1", and its
// output is describe() of the request it received.
TEST(ArtifactProvider, OneShotReturnsTheProvidersOperation) {
    EchoProvider provider;
    const ArtifactOperation result = provider.execute(request_in(ArtifactExecutionMode::OneShot), {});
    EXPECT_EQ(result.id, "echo-1");
    EXPECT_TRUE(result.succeeded());
    ASSERT_EQ(result.artifacts.size(), 1u);
    EXPECT_EQ(result.output["operation"], "render");
    EXPECT_EQ(result.output["input"], (tovaline::json{{"prompt", "a lighthouse"}}));
    EXPECT_EQ(result.output["idempotency_key"], "k1");
}

// With 5 events, sequences 0 and 2 report progress, the odd sequences 1 and 3 carry artifacts, and
// the last, 4, is the state event. That gives 2 artifacts in the result.
TEST(ArtifactProvider, StreamDeliversEveryEventInOrder) {
    StreamingProvider provider(5);
    std::vector<ArtifactEvent> events;
    const ArtifactOperation result =
        provider.execute(request_in(ArtifactExecutionMode::Stream), [&](const ArtifactEvent& e) { events.push_back(e); });
    ASSERT_EQ(events.size(), 5u);
    for (std::uint64_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].sequence, i);
    EXPECT_EQ(events[1].kind, ArtifactEventKind::Artifact);
    ASSERT_TRUE(events[1].artifact.has_value());
    EXPECT_EQ(events.back().kind, ArtifactEventKind::State);
    EXPECT_EQ(result.artifacts.size(), 2u);
}

// With an empty listener the test still expects all 4 events to be produced (counted by emitted)
// and the operation to succeed.
TEST(ArtifactProvider, StreamWithoutAListenerStillRuns) {
    StreamingProvider provider(4);
    const ArtifactOperation result = provider.execute(request_in(ArtifactExecutionMode::Stream), {});
    EXPECT_EQ(provider.emitted.load(), 4u);
    EXPECT_TRUE(result.succeeded());
}

// JobProvider(3) succeeds on its third poll, and polling stops there even though 10 attempts were
// allowed. The result carries the two artifacts from succeeded() under the id start() gave.
TEST(ArtifactProvider, LongRunningPollsUntilTheJobEnds) {
    JobProvider provider(3);
    const ArtifactOperation result = provider.execute(request_in(ArtifactExecutionMode::LongRunning, 10), {});
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.id, "job-k1");
    EXPECT_EQ(result.artifacts.size(), 2u);
    EXPECT_EQ(provider.polls.load(), 3u);
}

// JobProvider(0) never finishes, so execute polls exactly max_attempts times and returns the
// latest state: Running after any poll, or the unpolled started job (Queued) when no attempts are
// allowed. Exhausting the attempts never calls cancel().
TEST(ArtifactProvider, LongRunningStopsAtMaxAttemptsWithTheLatestState) {
    struct Case {
        std::uint32_t max_attempts;
        milliseconds interval;
        ArtifactOperationStatus latest;
    };
    // A negative interval polls at once; zero attempts return the started job.
    const Case cases[] = {
        {4, milliseconds(1), ArtifactOperationStatus::Running},
        {4, milliseconds(-5), ArtifactOperationStatus::Running},
        {4, milliseconds(std::numeric_limits<std::int64_t>::min()), ArtifactOperationStatus::Running},
        {0, milliseconds(std::numeric_limits<std::int64_t>::max()), ArtifactOperationStatus::Queued},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interval.count());
        JobProvider provider(0);  // never finishes
        const ArtifactOperation result =
            provider.execute(request_in(ArtifactExecutionMode::LongRunning, c.max_attempts, c.interval), {});
        EXPECT_EQ(result.status, c.latest);
        EXPECT_FALSE(result.terminal());
        EXPECT_EQ(provider.polls.load(), c.max_attempts);
        EXPECT_EQ(provider.cancels.load(), 0u);
    }
}

// Cancelling during the wait between polls calls cancel() once and polls none. When the provider's
// stop request throws, the result is still Cancelled with the code "cancelled" in place of the
// provider's "job_cancelled".
TEST(ArtifactProvider, CancellingAPollWaitStopsTheJob) {
    // With the provider's own answer to cancel(), and with a stop request that
    // fails: the job is reported with its id either way, and never polled.
    for (const bool fail_to_cancel : {false, true}) {
        JobProvider provider(0);
        provider.fail_to_cancel = fail_to_cancel;
        // An interval that would overflow any deadline: only the cancellation ends the wait.
        ArtifactRequest request =
            request_in(ArtifactExecutionMode::LongRunning, 5, milliseconds(std::numeric_limits<std::int64_t>::max()));
        // The token has to exist before cancel_when copies it into the thread.
        request.cancel_token = std::make_shared<CancelToken>();
        std::thread canceller =
            cancel_when(request.cancel_token, [&provider] { provider.started.wait_until_entered(1); });
        const ArtifactOperation result = provider.execute(request, {});
        canceller.join();
        EXPECT_EQ(result.status, ArtifactOperationStatus::Cancelled);
        EXPECT_EQ(result.error_code, fail_to_cancel ? "cancelled" : "job_cancelled");
        EXPECT_EQ(result.id, "job-k1");
        EXPECT_EQ(provider.polls.load(), 0u);
        EXPECT_EQ(provider.cancels.load(), 1u);
    }
}

// A token already cancelled is seen before the provider runs, so run() is never called (calls
// stays 0).
TEST(ArtifactProvider, ACancelledRequestNeverReachesTheProvider) {
    EchoProvider provider;
    ArtifactRequest request = request_in(ArtifactExecutionMode::OneShot);
    request.cancel_token = std::make_shared<CancelToken>();
    request.cancel_token->cancel();
    const ArtifactOperation result = provider.execute(request, {});
    EXPECT_EQ(result.status, ArtifactOperationStatus::Cancelled);
    EXPECT_EQ(result.error_code, "cancelled");
    EXPECT_EQ(provider.calls.load(), 0);
}

// GateProvider throws runtime_error once the token is cancelled. execute reports that as Cancelled
// with its own message instead of propagating the exception.
TEST(ArtifactProvider, AProviderThatFailsOnCancellationReportsCancelled) {
    auto provider = std::make_shared<GateProvider>();
    ArtifactRequest request = request_in(ArtifactExecutionMode::OneShot);
    request.cancel_token = std::make_shared<CancelToken>();
    std::thread canceller = cancel_when(request.cancel_token, [provider] { provider->entered.wait_until_entered(1); });
    const ArtifactOperation result = provider->execute(request, {});
    canceller.join();
    EXPECT_EQ(result.status, ArtifactOperationStatus::Cancelled);
    EXPECT_EQ(result.error_message, "the artifact request was cancelled");
}

// open() cancels the gate token, which ends GateProvider's wait without touching the request's own
// token, so the call succeeds.
TEST(ArtifactProvider, AGateOpenedFromAnotherThreadLetsTheCallFinish) {
    auto provider = std::make_shared<GateProvider>();
    std::thread opener([provider] {
        provider->entered.wait_until_entered(1);
        provider->open();
    });
    const ArtifactOperation result = provider->execute(request_in(ArtifactExecutionMode::OneShot), {});
    opener.join();
    EXPECT_TRUE(result.succeeded());
}

// In every mode the provider's runtime_error reaches the caller with its message unchanged.
TEST(ArtifactProvider, ProviderFailuresPropagate) {
    FailingProvider provider("quota exhausted for model x");
    for (auto mode : {ArtifactExecutionMode::OneShot, ArtifactExecutionMode::Stream, ArtifactExecutionMode::LongRunning}) {
        try {
            provider.execute(request_in(mode), {});
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "quota exhausted for model x");
        }
    }
}

// EchoProvider implements only run(), so Stream mode is refused with the provider's name in the
// message, and mode 7 is unknown. Neither reaches run(), so calls stays 0.
TEST(ArtifactProvider, UnsupportedAndUnknownModesAreInvalidArguments) {
    EchoProvider provider;
    try {
        provider.execute(request_in(ArtifactExecutionMode::Stream), {});
        ADD_FAILURE() << "no failure";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "artifact provider 'echo' does not support streaming requests");
    }
    try {
        provider.execute(request_in(static_cast<ArtifactExecutionMode>(7)), {});
        ADD_FAILURE() << "no failure";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "unknown artifact execution mode 7");
    }
    EXPECT_EQ(provider.calls.load(), 0);
}

}  // namespace
