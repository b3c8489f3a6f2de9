#include "tovaline/a2a/client.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tovaline::a2a {
namespace {

TEST(A2AClient, KeepsTheBaseUrlAsGiven) {
    const A2AClient client("http://127.0.0.1:9/agents/one/");
    EXPECT_EQ(client.base_url(), "http://127.0.0.1:9/agents/one/");
}

TEST(A2AClient, RefusesBaseUrlsThatAreNoHttpAddress) {
    for (const char* url : {"", "127.0.0.1:9", "file:///etc/passwd", "http://u:p@127.0.0.1/", "http://h/?q=1",
                            "http://h/#f"}) {
        EXPECT_THROW(A2AClient{url}, std::invalid_argument) << url;
    }
}

TEST(A2AClient, TimeoutsAreWholePositiveSeconds) {
    A2AClient client("http://127.0.0.1:9");
    EXPECT_THROW(client.set_timeout(0), std::invalid_argument);
    EXPECT_THROW(client.set_timeout(-1), std::invalid_argument);
    EXPECT_NO_THROW(client.set_timeout(1));
    EXPECT_NO_THROW(client.set_timeout(INT64_MAX));  // clamped, never an overflowing deadline
}

TEST(A2AClient, RefusesEmptyTaskIdsAndNegativeHistoryBeforeAnyRequest) {
    A2AClient client("http://127.0.0.1:9");
    EXPECT_THROW(client.get_task("", 0), std::invalid_argument);
    EXPECT_THROW(client.get_task("t", -1), std::invalid_argument);
    EXPECT_THROW(client.cancel_task(""), std::invalid_argument);
}

TEST(A2AClient, AnUnreachableAgentIsARuntimeError) {
    A2AClient client("http://127.0.0.1:9");  // the discard port: nothing listens
    client.set_timeout(2);
    EXPECT_THROW(client.fetch_agent_card(), std::runtime_error);
}

}  // namespace
}  // namespace tovaline::a2a
