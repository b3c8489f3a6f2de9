// A WebSocket model call made inside a run carries the run's cancel token:
// cancelling the run ends the call and closes the socket, mid-reply or while the
// server is silent, before or after its upgrade reply.
#include "http/local_server.hpp"
#include "http/websocket_test_peer.hpp"
#include "tovaline/core/cancel_token.hpp"
#include "tovaline/http/http.hpp"
#include "tovaline/http/schema_provider.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using tovaline::http::testing::Connection;
using tovaline::http::testing::LocalServer;
using tovaline::http::testing::ReceivedRequest;
using tovaline::http::testing::text_frame;
using tovaline::http::testing::upgrade_reply;

namespace {

struct Cancellable {
    std::unique_ptr<tovaline::http::SchemaProvider> provider;
    tovaline::model::CompletionParams params;
};

Cancellable cancellable_call(const LocalServer& server) {
    tovaline::http::SchemaProvider::Config config;
    config.schema_path = "openai-responses";
    config.base_url_override = server.url("/v1");
    config.allow_insecure_loopback = true;
    config.use_websocket = true;
    Cancellable call{tovaline::http::SchemaProvider::create(config), {}};
    tovaline::model::ChatMessage message;
    message.role = "user";
    message.content = "hi";
    call.params.messages.push_back(message);
    call.params.cancel_token = std::make_shared<tovaline::core::CancelToken>();
    return call;
}

void expect_cancelled(const std::function<void()>& run) {
    try {
        run();
        ADD_FAILURE() << "the call was not cancelled";
    } catch (const tovaline::http::HTTPError& error) {
        EXPECT_EQ(error.kind(), tovaline::http::HTTPError::Kind::cancelled);
        EXPECT_STREQ(error.what(), "openai-responses: WebSocket request cancelled");
    }
}

}  // namespace

TEST(WebSocketCancel, CancelledRunClosesTheSocketMidReply) {
    std::promise<bool> peer_closed;
    LocalServer server([&](const ReceivedRequest& request, Connection& connection) {
        connection.write(upgrade_reply(request) +
                         text_frame(R"({"type":"response.output_text.delta","delta":"Hel"})"));
        peer_closed.set_value(connection.wait_for_peer_close(10s));
    });
    Cancellable call = cancellable_call(server);
    std::thread canceller;
    std::string received;
    expect_cancelled([&] {
        call.provider->complete_stream(call.params, [&](const std::string& chunk) {
            received += chunk;
            canceller = std::thread([token = call.params.cancel_token] { token->cancel(); });
        });
    });
    canceller.join();
    EXPECT_EQ(received, "Hel");
    auto closed = peer_closed.get_future();
    ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(closed.get());
}

// Silent before its upgrade reply (the handshake waits) or after it (the reply does).
class WebSocketCancelSilent : public ::testing::TestWithParam<bool> {};

TEST_P(WebSocketCancelSilent, CancelWakesAWaitForASilentServer) {
    const bool upgraded = GetParam();
    std::promise<bool> peer_closed;
    LocalServer server([&](const ReceivedRequest& request, Connection& connection) {
        if (upgraded) connection.write(upgrade_reply(request));
        peer_closed.set_value(connection.wait_for_peer_close(30s));
    });
    Cancellable call = cancellable_call(server);
    std::thread canceller([token = call.params.cancel_token] {
        std::this_thread::sleep_for(100ms);
        token->cancel();
    });
    expect_cancelled([&] { call.provider->complete(call.params); });
    canceller.join();
    auto closed = peer_closed.get_future();
    ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(closed.get());
}

INSTANTIATE_TEST_SUITE_P(Handshake, WebSocketCancelSilent, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "AfterTheUpgrade" : "BeforeTheUpgrade";
                         });
