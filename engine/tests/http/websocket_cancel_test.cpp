// A WebSocket model call made inside a run carries the run's cancel token:
// cancelling the run ends the call and closes the socket, mid-reply or while the
// server is silent, before or after its upgrade reply.
#include "http/local_server.hpp"
#include "tovaline/core/cancel_token.hpp"
#include "tovaline/http/http.hpp"
#include "tovaline/http/schema_provider.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using tovaline::http::testing::Connection;
using tovaline::http::testing::LocalServer;
using tovaline::http::testing::ReceivedRequest;

namespace {

// The server's side of the upgrade: 101 with the key's accept value.
std::string upgrade_reply(const ReceivedRequest& request) {
    const std::string keyed = request.header("Sec-WebSocket-Key").value_or("") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    EVP_Digest(keyed.data(), keyed.size(), digest, &digest_size, EVP_sha1(), nullptr);
    unsigned char accept[64];
    const int accept_size = EVP_EncodeBlock(accept, digest, static_cast<int>(digest_size));
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           std::string(reinterpret_cast<const char*>(accept), static_cast<std::size_t>(accept_size)) + "\r\n\r\n";
}

std::string text_frame(const std::string& payload) {  // short, unmasked, final
    return std::string{'\x81', static_cast<char>(payload.size())} + payload;
}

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
