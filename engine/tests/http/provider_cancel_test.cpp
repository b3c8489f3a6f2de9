// A model call made inside a run carries the run's cancel token: cancelling the
// run ends the call and closes its connection, even mid-stream.
#include "http/exchange_ways.hpp"
#include "http/local_server.hpp"
#include "tovaline/core/cancel_token.hpp"
#include "tovaline/http/openai_provider.hpp"
#include "tovaline/http/http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using tovaline::http::testing::Connection;
using tovaline::http::testing::LocalServer;
using tovaline::http::testing::ReceivedRequest;
using tovaline::http::testing::Way;

namespace {

class ProviderCancel : public ::testing::TestWithParam<Way> {};

// Each test runs twice, once with the blocking call and once with the awaitable run through
// run_here; PrintToStringParamName names each run after its Way value.
INSTANTIATE_TEST_SUITE_P(BothWays, ProviderCancel, ::testing::Values(Way::blocking, Way::awaited),
                         ::testing::PrintToStringParamName());

TEST_P(ProviderCancel, CancelledRunClosesTheStreamingConnection) {
    std::promise<bool> peer_closed;
    LocalServer server([&](const ReceivedRequest&, Connection& connection) {
        // Sends the head and one SSE event carrying "Hel", then neither ends the stream nor
        // closes, so the client can only be waiting for more when the cancel comes.
        connection.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"
                         "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hel\"}}]}\n\n");
        peer_closed.set_value(connection.wait_for_peer_close(10s));
    });
    tovaline::http::OpenAIProvider::Config config;
    config.base_url = server.url("/v1");
    config.allow_insecure_loopback = true;
    const auto provider = tovaline::http::OpenAIProvider::create(config);

    tovaline::model::CompletionParams params;
    tovaline::model::ChatMessage message;
    message.role = "user";
    message.content = "hi";
    params.messages.push_back(message);
    params.cancel_token = std::make_shared<tovaline::core::CancelToken>();
    std::thread canceller;
    std::string received;
    const tovaline::model::ChunkCallback on_chunk = [&](const std::string& chunk) {
        received += chunk;
        // The cancel comes from another thread while the sink is still running, so it reaches a
        // call that is in the middle of the stream.
        canceller = std::thread([token = params.cancel_token] { token->cancel(); });
    };
    try {
        if (GetParam() == Way::blocking) {
            provider->complete_stream(params, on_chunk);
        } else {
            tovaline::http::testing::run_here(provider->complete_stream_async(params, on_chunk));
        }
        // Reached only if the call returned normally instead of throwing.
        ADD_FAILURE() << "the call was not cancelled";
    } catch (const tovaline::http::HTTPError& error) {
        EXPECT_EQ(error.kind(), tovaline::http::HTTPError::Kind::cancelled);
        EXPECT_STREQ(error.what(), "openai: HTTP request cancelled");
    }
    // Joined after the call so the std::thread is not destroyed while still joinable.
    canceller.join();
    EXPECT_EQ(received, "Hel");
    // Set by the handler: true only if the client closed its end within ten seconds of the first
    // event.
    auto closed = peer_closed.get_future();
    ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(closed.get());
}

}  // namespace
