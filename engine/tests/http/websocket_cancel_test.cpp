// A WebSocket model call made inside a run carries the run's cancel token:
// cancelling the run ends the call and closes the socket, mid-reply or while the
// server is silent, before or after its upgrade reply.
#include "http/local_server.hpp"
#include "http/websocket_test_peer.hpp"
#include "tovaline/core/cancel_token.hpp"
#include "tovaline/http/http.hpp"
#include "tovaline/http/schema_provider.hpp"

#include <gtest/gtest.h>

#include <atomic>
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

// A stop heard after the whole reply had arrived, while its messages were
// still being handed to the sink: the connection it closed is never lent to
// the next call, which neither inherits the stop nor fails on the closed socket.
TEST(WebSocketCancel, StopHeardAfterTheReplyArrivedStaysWithItsOwnCall) {
    const std::string completed =
        R"({"type":"response.completed","response":{"id":"r","status":"completed","output":[{"type":"message",)"
        R"("role":"assistant","content":[{"type":"output_text","text":"Hello"}]}],)"
        R"("usage":{"input_tokens":1,"output_tokens":1,"total_tokens":2}}})";
    std::atomic<int> connections{0};
    std::promise<bool> first_closed;
    LocalServer server([&](const ReceivedRequest& request, Connection& connection) {
        // The whole reply in one write, then silence: the client holds it all
        // before the sink sees its first message.
        connection.write(upgrade_reply(request) +
                         text_frame(R"({"type":"response.output_text.delta","delta":"Hello"})") + text_frame(completed));
        const bool first = connections.fetch_add(1) == 0;
        const bool closed = connection.wait_for_peer_close(10s);
        if (first) first_closed.set_value(closed);
    });
    Cancellable call = cancellable_call(server);
    auto closed = first_closed.get_future();
    std::future_status heard = std::future_status::timeout;
    call.provider->complete_stream(call.params, [&](const std::string&) {
        call.params.cancel_token->cancel();
        // Returns once the stop has closed the socket: the reply's last message is still to be taken.
        heard = closed.wait_for(10s);
    });
    ASSERT_EQ(heard, std::future_status::ready);
    EXPECT_TRUE(closed.get());

    tovaline::model::CompletionParams next = call.params;
    next.cancel_token = std::make_shared<tovaline::core::CancelToken>();
    EXPECT_EQ(call.provider->complete(next).message.content, "Hello");
    EXPECT_EQ(server.connections_accepted(), 2);
}
