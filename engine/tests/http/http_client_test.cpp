/*
 * Tests HTTPClient against local servers, and each parameterised test runs once per Way: blocking,
 * and awaited on an io_context of this thread. Both paths must therefore give the same statuses,
 * bodies and failures. Failures are compared as an HTTPError kind together with its exact text,
 * captured by failure(). The cases cover request framing, connections (reuse, fresh_connection,
 * proxies, refusal), body limits and streaming through a sink, timeouts, and cancellation by
 * token. The last test covers a blocking client's idle connections.
 */
#include "tovaline/http/http_client.hpp"

#include "http/exchange_ways.hpp"
#include "http/local_server.hpp"
#include "tovaline/core/cancel_token.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using tovaline::core::CancelToken;
using tovaline::http::HTTPClient;
using tovaline::http::HTTPError;
using tovaline::http::HTTPRequest;
using tovaline::http::testing::Connection;
using tovaline::http::testing::Way;
using tovaline::http::testing::LocalServer;
using tovaline::http::testing::OpenStreamServer;
using tovaline::http::testing::post;
using tovaline::http::testing::ReceivedRequest;

namespace {

// Every behaviour holds for both ways of making an exchange.
class HTTPExchange : public ::testing::TestWithParam<Way> {};

// PrintToStringParamName names each instance through operator<< on Way, so the names end in
// blocking or awaited.
INSTANTIATE_TEST_SUITE_P(BothWays, HTTPExchange, ::testing::Values(Way::blocking, Way::awaited),
                         ::testing::PrintToStringParamName());

// How `call` failed: the HTTPError's kind and text.
std::pair<HTTPError::Kind, std::string> failure(const std::function<void()>& call) {
    // Only HTTPError is caught; any other exception passes through to the test.
    try {
        call();
    } catch (const HTTPError& error) {
        return {error.kind(), error.what()};
    }
    // ADD_FAILURE fails the test even when the placeholder pair below happens to match an
    // expectation, such as a transport kind.
    ADD_FAILURE() << "no HTTPError";
    return {HTTPError::Kind::transport, ""};
}

HTTPError::Kind failure_kind(const std::function<void()>& call) { return failure(call).first; }

TEST_P(HTTPExchange, SendsRequestAndReadsStatusHeadersAndBody) {
    ReceivedRequest seen;
    LocalServer server([&](const ReceivedRequest& request, Connection& connection) {
        seen = request;
        connection.respond(201, "created", {{"X-Answer", "42"}});
    });
    HTTPClient client;
    // The query string must reach the server as part of the request target, unchanged.
    HTTPRequest request = post(server.url("/v1/things?a=b"), R"({"k":1})");
    request.headers.emplace_back("Authorization", "Bearer secret");
    const auto response = send(GetParam(), client, request);

    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/v1/things?a=b");
    EXPECT_EQ(seen.body, R"({"k":1})");
    // Header lookups ignore case, so names match whatever case was written.
    EXPECT_EQ(seen.header("authorization"), "Bearer secret");
    EXPECT_EQ(seen.header("content-type"), "application/json");
    EXPECT_FALSE(seen.header("Expect").has_value());
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.body, "created");
    EXPECT_EQ(response.header("x-answer"), "42");
}

TEST_P(HTTPExchange, ErrorStatusesAreResponsesNotExceptions) {
    LocalServer server([](const ReceivedRequest&, Connection& connection) {
        connection.respond(500, R"({"error":"boom"})");
    });
    HTTPClient client;
    const auto response = send(GetParam(), client, post(server.url()));
    EXPECT_EQ(response.status, 500);
    // A 500 still comes back as a response; ok() is what reports that it is not a success.
    EXPECT_FALSE(response.ok());
    EXPECT_EQ(response.body, R"({"error":"boom"})");
}

TEST_P(HTTPExchange, NeverFollowsRedirects) {
    std::atomic<int> elsewhere{0};
    LocalServer target([&](const ReceivedRequest&, Connection& connection) {
        ++elsewhere;
        connection.respond(200, "moved here");
    });
    LocalServer server([&](const ReceivedRequest&, Connection& connection) {
        // The redirect points at a second live server. elsewhere stays 0 only if the client
        // returns the 302 itself.
        connection.respond(302, "", {{"Location", target.url("/stolen")}});
    });
    HTTPClient client;
    const auto response = send(GetParam(), client, post(server.url()));
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(elsewhere.load(), 0);
}

TEST_P(HTTPExchange, ReusesTheConnectionForSequentialRequests) {
    LocalServer server([](const ReceivedRequest&, Connection& connection) { connection.respond(200, "ok"); });
    HTTPClient client;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(send(GetParam(), client, post(server.url())).body, "ok");
    // Three sequential exchanges over one accepted connection show that it was kept open and
    // reused.
    EXPECT_EQ(server.connections_accepted(), 1);
}

TEST_P(HTTPExchange, AFreshConnectionIsNeverReused) {
    LocalServer server([](const ReceivedRequest&, Connection& connection) { connection.respond(200, "ok"); });
    HTTPClient client;
    HTTPRequest request = post(server.url());
    request.fresh_connection = true;
    for (int i = 0; i < 2; ++i) EXPECT_EQ(send(GetParam(), client, request).body, "ok");
    // With fresh_connection set, each exchange opens its own connection, so two exchanges give two
    // accepts.
    EXPECT_EQ(server.connections_accepted(), 2);
}

TEST_P(HTTPExchange, ConcurrentRequestsFromManyThreads) {
    LocalServer server([](const ReceivedRequest& request, Connection& connection) {
        connection.respond(200, request.body);
    });
    HTTPClient client;
    std::vector<std::future<std::string>> replies;
    for (int i = 0; i < 8; ++i)
        replies.push_back(std::async(std::launch::async, [&, i] {
            return send(GetParam(), client, post(server.url(), std::to_string(i))).body;
        }));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(replies[i].get(), std::to_string(i));
}

// Bodies over the limit fail whether the server announced the length or not,
// and whether the body is buffered or streamed.
TEST_P(HTTPExchange, BodyOverLimitFails) {
    const std::string big(5000, 'x');
    LocalServer server([&](const ReceivedRequest& request, Connection& connection) {
        if (request.target == "/announced") {
            connection.respond(200, big);
        } else {
            connection.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
            // 3e8 is the hex chunk-size line for 1000 bytes. Five chunks give 5000 bytes with no
            // announced length, so the limit must trip while reading.
            for (int i = 0; i < 5; ++i) connection.write("3e8\r\n" + std::string(1000, 'y') + "\r\n");
            connection.write("0\r\n\r\n");
        }
    });
    HTTPClient client;
    for (const char* path : {"/announced", "/chunked"}) {
        HTTPRequest request = post(server.url(path));
        // 4096 is below both 5000-byte bodies, so each way and each path must fail with the same
        // kind and text.
        request.max_response_bytes = 4096;
        const std::pair<HTTPError::Kind, std::string> too_large{HTTPError::Kind::too_large,
                                                                "HTTP response body exceeds 4096 bytes"};
        EXPECT_EQ(failure([&] { send(GetParam(), client, request); }), too_large) << path;
        EXPECT_EQ(failure([&] { stream(GetParam(), client, request, [](std::string_view) {}); }), too_large) << path;
        // A limit equal to the body size succeeds, so a body of exactly max_response_bytes is
        // allowed.
        request.max_response_bytes = 5000;
        EXPECT_EQ(send(GetParam(), client, request).body.size(), 5000u) << path;
    }
}

TEST_P(HTTPExchange, StreamDeliversPiecesInOrderAndBuffersErrorBodies) {
    LocalServer server([](const ReceivedRequest& request, Connection& connection) {
        if (request.target == "/fail") {
            connection.respond(400, "bad request text");
            return;
        }
        connection.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        for (const char* piece : {"one", "two", "three"}) {
            // Each piece is padded with dots to the chunk size of 5: one.., two.., three.
            connection.write("5\r\n" + std::string(piece).append(5 - std::string(piece).size(), '.') + "\r\n");
            std::this_thread::sleep_for(5ms);
        }
        connection.write("0\r\n\r\n");
    });
    HTTPClient client;
    std::string received;
    const auto response = stream(GetParam(), client, post(server.url("/ok")), [&](std::string_view piece) { received += piece; });
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(received, "one..two..three");
    // A streamed success leaves body empty, because its bytes went to the sink.
    EXPECT_TRUE(response.body.empty());

    bool called = false;
    const auto failed = stream(GetParam(), client, post(server.url("/fail")), [&](std::string_view) { called = true; });
    EXPECT_EQ(failed.status, 400);
    EXPECT_EQ(failed.body, "bad request text");
    // An error status's body is buffered into body instead, and the sink is never called.
    EXPECT_FALSE(called);
}

// A sink that has what it needs ends a reply the server keeps open: the
// status and headers come back as a success, and the connection closes.
TEST_P(HTTPExchange, StopReadingEndsTheTransferWithItsStatusAndHeaders) {
    OpenStreamServer server("X-Session: s1\r\n");
    HTTPClient client;
    std::string received;
    const auto response = stream(GetParam(), client, post(server.url()), [&](std::string_view piece) {
        received += piece;
        // Throwing StopReading after the first piece ends the transfer as a success, not as an
        // error.
        throw tovaline::http::StopReading{};
    });
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("x-session"), "s1");
    EXPECT_EQ(received, "first");
    EXPECT_TRUE(server.client_closed());
}

TEST_P(HTTPExchange, SinkExceptionEndsTheTransferAndPropagates) {
    LocalServer server([](const ReceivedRequest&, Connection& connection) { connection.respond(200, "data"); });
    HTTPClient client;
    EXPECT_THROW(stream(GetParam(), client, post(server.url()), [](std::string_view) { throw std::logic_error("sink"); }),
                 std::logic_error);
}

// A server that goes quiet: the overall timeout and the idle timeout both end
// the call, well before the server would ever answer.
TEST_P(HTTPExchange, StalledServerTimesOut) {
    LocalServer server([](const ReceivedRequest&, Connection& connection) {
        // Content-Length promises 100 bytes but only 7 arrive, and the server then waits. The
        // client is left stuck mid-body.
        connection.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
        connection.wait_for_peer_close(10s);
    });
    HTTPClient client;
    for (bool idle : {false, true}) {
        HTTPRequest request = post(server.url());
        if (idle) {
            // The idle run expects the idle message, not a timeout after 0 ms, so a timeout of 0
            // means no overall limit.
            request.timeout = 0ms;
            request.idle_timeout = 200ms;
        } else {
            request.timeout = 200ms;
        }
        const auto start = std::chrono::steady_clock::now();
        const auto [kind, text] = failure([&] { send(GetParam(), client, request); });
        EXPECT_EQ(kind, HTTPError::Kind::timeout);
        EXPECT_EQ(text, idle ? "HTTP server sent nothing for 200 ms" : "HTTP request timed out after 200 ms");
        // 5 s is a loose bound, well under the server's 10 s wait, so passing shows the timeout
        // ended the call.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
}

TEST_P(HTTPExchange, CancelClosesTheConnectionPromptly) {
    OpenStreamServer server;
    HTTPClient client;
    auto token = std::make_shared<CancelToken>();
    std::thread canceller;
    const auto outcome = failure([&] {
        stream(GetParam(), client, post(server.url()), [&](std::string_view) {
            // The cancel comes from a thread started inside the sink, so it arrives during the
            // transfer. That thread is joined after failure() returns.
            canceller = std::thread([token] { token->cancel(); });
        }, token);
    });
    canceller.join();
    EXPECT_EQ(outcome, std::make_pair(HTTPError::Kind::cancelled, std::string("HTTP request cancelled")));
    EXPECT_TRUE(server.client_closed());
}

TEST_P(HTTPExchange, AlreadyCancelledTokenSendsNothing) {
    LocalServer server([](const ReceivedRequest&, Connection& connection) { connection.respond(200, "ok"); });
    HTTPClient client;
    auto token = std::make_shared<CancelToken>();
    token->cancel();
    EXPECT_EQ(failure_kind([&] { send(GetParam(), client, post(server.url()), token); }), HTTPError::Kind::cancelled);
    // A token cancelled beforehand stops the exchange before any connection is made.
    EXPECT_EQ(server.connections_accepted(), 0);
}

TEST_P(HTTPExchange, ACancelledTransferSaysWhyItsRunStopped) {
    LocalServer server([](const ReceivedRequest&, Connection& connection) { connection.respond(200, "ok"); });
    HTTPClient client;
    auto token = std::make_shared<CancelToken>();
    // Cancelling with the deadline reason: the thrown object must be a RunStopped carrying that
    // reason and also an HTTPError.
    token->cancel(tovaline::core::StopReason::deadline);
    try {
        send(GetParam(), client, post(server.url()), token);
        ADD_FAILURE() << "the transfer went ahead";
    } catch (const tovaline::core::RunStopped& stopped) {
        EXPECT_EQ(stopped.reason(), tovaline::core::StopReason::deadline);
        EXPECT_NE(dynamic_cast<const HTTPError*>(&stopped), nullptr) << "still an HTTP failure too";
    }
}

TEST_P(HTTPExchange, HeaderInjectionIsRefusedBeforeConnecting) {
    LocalServer server([](const ReceivedRequest&, Connection& connection) { connection.respond(200, "ok"); });
    HTTPClient client;
    for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"X-Key", "a\r\nX-Evil: 1"}, {"X-Key", "a\nb"}, {"X-Key", std::string("a\0b", 3)}, {"X Key", "a"}, {"", "a"}}) {
        HTTPRequest request = post(server.url());
        request.headers.emplace_back(name, value);
        EXPECT_THROW(send(GetParam(), client, request), std::invalid_argument) << name;
    }
    // No case may open a connection: each refusal happens before connecting.
    EXPECT_EQ(server.connections_accepted(), 0);
}

TEST_P(HTTPExchange, PlainHTTPNeverGoesThroughAProxy) {
    std::atomic<int> proxied{0};
    LocalServer proxy([&](const ReceivedRequest&, Connection& connection) {
        ++proxied;
        connection.respond(200, "proxy");
    });
    LocalServer server([](const ReceivedRequest&, Connection& connection) { connection.respond(200, "direct"); });
    ::setenv("http_proxy", proxy.url().c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    // The client is built while http_proxy points at the proxy server and no_proxy is unset, so
    // nothing exempts the loopback host.
    HTTPClient client;
    const auto response = send(GetParam(), client, post(server.url()));
    ::unsetenv("http_proxy");
    EXPECT_EQ(response.body, "direct");
    EXPECT_EQ(proxied.load(), 0);
}

TEST_P(HTTPExchange, OnlyHTTPAndHTTPSAreSpoken) {
    HTTPClient client;
    HTTPRequest request;
    request.method = "GET";
    // A file URL must fail as a transport error instead of reading the named file.
    request.url = "file:///etc/hostname";
    EXPECT_EQ(failure_kind([&] { send(GetParam(), client, request); }), HTTPError::Kind::transport);
}

TEST_P(HTTPExchange, RefusedConnectionIsATransportError) {
    std::string url;
    {
        // gone is destroyed at the end of this block, so its port no longer accepts connections.
        LocalServer gone([](const ReceivedRequest&, Connection&) {});
        url = gone.url();
    }
    HTTPClient client;
    EXPECT_EQ(failure_kind([&] { send(GetParam(), client, post(url)); }), HTTPError::Kind::transport);
}

// The connections a client keeps for its blocking calls close once unused for
// its idle age, with no later call to notice: a burst's connections do not stay
// open for the life of the process.
TEST(BlockingClient, ClosesAKeptConnectionUnusedForItsIdleAgeWithNoCallComing) {
    std::promise<bool> closed;
    LocalServer server([&](const ReceivedRequest&, Connection& connection) {
        connection.respond(200, "ok");
        // This turns true only if the client closes the kept connection on its own within 10 s,
        // with no further call made.
        closed.set_value(connection.wait_for_peer_close(10s));
    });
    // 200ms is the client's idle age for connections kept for blocking calls.
    const HTTPClient client(200ms);
    EXPECT_EQ(client.send(post(server.url())).status, 200);
    EXPECT_TRUE(closed.get_future().get());
}

}  // namespace
