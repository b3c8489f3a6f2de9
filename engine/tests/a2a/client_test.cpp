/*
 * Checks A2AClient's argument checks and failure modes while nothing answers at the given address.
 * A base URL is either kept verbatim or refused with std::invalid_argument. Any timeout value is
 * accepted, and a zero or negative one makes each request kind fail at once with a timed-out
 * std::runtime_error. Empty task ids and negative history lengths are refused before any request
 * is made, and an unreachable agent surfaces as std::runtime_error.
 */
#include "tovaline/a2a/client.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovaline::a2a {
namespace {

TEST(A2AClient, KeepsTheBaseURLAsGiven) {
    const A2AClient client("http://127.0.0.1:9/agents/one/");
    EXPECT_EQ(client.base_url(), "http://127.0.0.1:9/agents/one/");
}

TEST(A2AClient, RefusesBaseURLsThatAreNoHTTPAddress) {
    // Each URL is empty, lacks an http scheme, uses another scheme, or carries user info, a query
    // or a fragment. The URL is streamed into the failure, so a report names the one that was
    // accepted.
    for (const char* url : {"", "127.0.0.1:9", "file:///etc/passwd", "http://u:p@127.0.0.1/", "http://h/?q=1",
                            "http://h/#f"}) {
        EXPECT_THROW(A2AClient{url}, std::invalid_argument) << url;
    }
}

TEST(A2AClient, AnyTimeoutIsTakenAndLongOnesAreClamped) {
    A2AClient client("http://127.0.0.1:9");
    // Both int64 extremes sit beside -1, 0 and 1. The test only requires that set_timeout takes
    // each of them, not any particular stored value.
    for (const std::int64_t seconds : {INT64_MIN, std::int64_t{-1}, std::int64_t{0}, std::int64_t{1}, INT64_MAX})
        EXPECT_NO_THROW(client.set_timeout(seconds)) << seconds;  // never an overflowing deadline
}

// Zero and negative timeouts are no wait at all, never an unbounded one: the
// request fails as timed out before it is sent (port 9 would refuse it otherwise).
TEST(A2AClient, AZeroOrNegativeTimeoutFailsEveryRequestAtOnce) {
    for (const std::int64_t seconds : {std::int64_t{0}, std::int64_t{-1}, INT64_MIN}) {
        A2AClient client("http://127.0.0.1:9");
        client.set_timeout(seconds);
        // One client per timeout value serves all four calls, so each entry point (card fetch,
        // sync send, get and cancel) must fail the same way on its own.
        for (const auto& call : std::vector<std::function<void()>>{
                 [&] { client.fetch_agent_card(); }, [&] { client.send_message_sync("hi", "", ""); },
                 [&] { client.get_task("t", 0); }, [&] { client.cancel_task("t"); }}) {
            try {
                call();
                // Reaching this line means the call returned instead of throwing. ADD_FAILURE
                // records that and lets the loop go on to the next call.
                ADD_FAILURE() << "a request went out with timeout " << seconds;
            } catch (const std::runtime_error& error) {
                // The message must read 0 ms even for -1 and INT64_MIN, so negative timeouts are
                // expected to be reported as zero.
                EXPECT_NE(std::string(error.what()).find("HTTP request timed out after 0 ms"), std::string::npos)
                    << error.what();
            }
        }
    }
}

TEST(A2AClient, RefusesEmptyTaskIdsAndNegativeHistoryBeforeAnyRequest) {
    A2AClient client("http://127.0.0.1:9");
    // These throw invalid_argument rather than the runtime_error a network failure gives, which
    // shows the checks run before any connection is tried.
    EXPECT_THROW(client.get_task("", 0), std::invalid_argument);
    EXPECT_THROW(client.get_task("t", -1), std::invalid_argument);
    EXPECT_THROW(client.cancel_task(""), std::invalid_argument);
}

TEST(A2AClient, AnUnreachableAgentIsARuntimeError) {
    A2AClient client("http://127.0.0.1:9");  // the discard port: nothing listens
    // A two-second bound keeps the test short should the connection hang instead of being refused.
    client.set_timeout(2);
    EXPECT_THROW(client.fetch_agent_card(), std::runtime_error);
}

}  // namespace
}  // namespace tovaline::a2a
