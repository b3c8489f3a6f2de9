// WebSocket model calls awaited by coroutines hold no thread while they wait:
// many calls awaited on one thread are in flight together, and each one's
// streamed text reaches its sink on that thread.
#include "http/local_server.hpp"
#include "http/websocket_test_peer.hpp"
#include "tovaline/http/schema_provider.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using tovaline::http::testing::Connection;
using tovaline::http::testing::LocalServer;
using tovaline::http::testing::ReceivedRequest;
using tovaline::http::testing::text_frame;
using tovaline::http::testing::upgrade_reply;

namespace {

// The number of calls started together, and the number of upgraded connections the server waits
// for before answering any.
constexpr int kCalls = 16;

// The final event; its output text "Hello" becomes the completion's content and matches what the
// two deltas stream.
const std::string kCompleted =
    R"({"type":"response.completed","response":{"id":"r","status":"completed","output":[{"type":"message",)"
    R"("role":"assistant","content":[{"type":"output_text","text":"Hello"}]}],)"
    R"("usage":{"input_tokens":1,"output_tokens":1,"total_tokens":2}}})";

// Upgrades every connection, and answers none until kCalls have been upgraded.
struct AnswerWhenAllOpen {
    std::mutex mutex;
    std::condition_variable changed;
    int upgraded = 0;

    // Runs on each connection's own thread; every thread waits on the condition variable until the
    // sixteenth upgrade, so a client that ran the calls one after another would get no reply until
    // the wait ran out.
    void serve(const ReceivedRequest& request, Connection& connection) {
        connection.write(upgrade_reply(request));
        {
            std::unique_lock lock(mutex);
            ++upgraded;
            changed.notify_all();
            // Bounded, so that a client that cannot open them all fails instead of hanging.
            if (!changed.wait_for(lock, 20s, [this] { return upgraded >= kCalls; })) return;
        }
        // Two deltas, "Hel" and "lo", then the completed event, all in one write.
        connection.write(text_frame(R"({"type":"response.output_text.delta","delta":"Hel"})") +
                         text_frame(R"({"type":"response.output_text.delta","delta":"lo"})") + text_frame(kCompleted));
        // Keeps the connection open until the client closes it, so the call is not ended from the
        // server's side.
        connection.wait_for_peer_close(20s);
    }
};

}  // namespace

TEST(WebSocketAwaited, CallsAwaitedOnOneThreadAreInFlightTogether) {
    AnswerWhenAllOpen peer;
    LocalServer server([&](const ReceivedRequest& request, Connection& connection) { peer.serve(request, connection); });
    tovaline::http::SchemaProvider::Config config;
    config.schema_path = "openai-responses";
    config.base_url_override = server.url("/v1");
    config.allow_insecure_loopback = true;
    config.use_websocket = true;
    config.timeout_seconds = 30;
    const auto provider = tovaline::http::SchemaProvider::create(config);
    tovaline::model::CompletionParams params;
    tovaline::model::ChatMessage message;
    message.role = "user";
    message.content = "hi";
    params.messages.push_back(message);

    // All sixteen coroutines are spawned onto this context and run on the test thread; run returns
    // once every one has finished.
    asio::io_context awaiting;
    const auto this_thread = std::this_thread::get_id();
    std::vector<std::string> streamed(kCalls);
    std::vector<std::string> answers(kCalls);
    int chunks_elsewhere = 0;
    for (int call = 0; call < kCalls; ++call) {
        // Each sink captures its own call index; any chunk delivered on another thread is counted.
        auto sink = [&, call](const std::string& chunk) {
            streamed[call] += chunk;
            if (std::this_thread::get_id() != this_thread) ++chunks_elsewhere;
        };
        asio::co_spawn(awaiting, provider->complete_stream_async(params, sink),
                       [&, call](std::exception_ptr error, tovaline::model::ChatCompletion completion) {
                           // A failure is recorded as "failed", so the vector comparison shows
                           // which calls failed.
                           answers[call] = error ? "failed" : completion.message.content;
                       });
    }
    awaiting.run();

    EXPECT_EQ(answers, std::vector<std::string>(kCalls, "Hello"));
    EXPECT_EQ(streamed, std::vector<std::string>(kCalls, "Hello"));
    EXPECT_EQ(chunks_elsewhere, 0);
    // Exactly sixteen connections: one per call, none shared between calls.
    EXPECT_EQ(server.connections_accepted(), kCalls);
}
