// What only an awaited exchange does: it runs on the runtime's I/O thread while
// the awaiting coroutine's executor gets the body and the answer; hundreds wait
// at once without a thread each, over as many connections to one host; and
// every way of stopping it ends it at once and closes its connection.
#include "http/exchange_ways.hpp"
#include "http/holding_server.hpp"
#include "http/local_server.hpp"
#include "tovaline/core/cancel_token.hpp"
#include "tovaline/core/runtime.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using tovaline::core::CancelToken;
using tovaline::http::HTTPCancelled;
using tovaline::http::HTTPClient;
using tovaline::http::HTTPError;
using tovaline::http::HTTPResponse;
using tovaline::http::testing::allow_open_files;
using tovaline::http::testing::Connection;
using tovaline::http::testing::HoldingServer;
using tovaline::http::testing::LocalServer;
using tovaline::http::testing::OpenStreamServer;
using tovaline::http::testing::post;
using tovaline::http::testing::ReceivedRequest;
using tovaline::http::testing::run_here;

namespace {

// What each of many awaited exchanges ended with.
struct Outcomes {
    // answered counts 200 replies with body "ok", the only answer HoldingServer gives.
    std::size_t answered = 0;
    std::size_t cancelled = 0;
    std::vector<std::string> other;  // texts of any other ending

    // The handler passed to co_spawn captures this Outcomes by pointer, so it must outlive
    // io.run(). Each ending is sorted by rethrowing the exception_ptr.
    auto recorder() {
        return [this](std::exception_ptr error, HTTPResponse response) {
            try {
                if (error) std::rethrow_exception(error);
                if (response.status == 200 && response.body == "ok") {
                    ++answered;
                } else {
                    other.push_back("HTTP " + std::to_string(response.status));
                }
            } catch (const HTTPCancelled& stopped) {
                // Only a cancellation with this exact text counts. An HTTPCancelled with any other
                // text goes into other, so the equality check on other reports it.
                if (std::string(stopped.what()) == "HTTP request cancelled") {
                    ++cancelled;
                } else {
                    other.emplace_back(stopped.what());
                }
            } catch (const std::exception& failure) {
                other.emplace_back(failure.what());
            }
        };
    }
};

TEST(AwaitedExchange, BodyPiecesAndTheAnswerComeOnTheAwaitingThread) {
    // Three 5-byte chunks sent 5 ms apart make the body arrive in more than one piece.
    LocalServer server([](const ReceivedRequest&, Connection& connection) {
        connection.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        for (const char* piece : {"one..", "two..", "three"}) {
            connection.write("5\r\n" + std::string(piece) + "\r\n");
            std::this_thread::sleep_for(5ms);
        }
        connection.write("0\r\n\r\n");
    });
    HTTPClient client;
    std::string received;
    std::vector<std::thread::id> sink_threads;
    std::thread::id answered_on;
    const HTTPClient::BodySink on_body = [&](std::string_view piece) {
        received += piece;
        sink_threads.push_back(std::this_thread::get_id());
    };
    // answered_on is read after the co_await resumes, so it records the thread the coroutine
    // continues on.
    const auto exchange = [&]() -> asio::awaitable<HTTPResponse> {
        HTTPResponse response = co_await client.stream_async(post(server.url()), on_body);
        answered_on = std::this_thread::get_id();
        co_return response;
    };
    // run_here drives its io_context on this thread. Matching thread ids therefore mean that the
    // sink and the continuation both ran on the awaiting executor.
    const HTTPResponse response = run_here(exchange());
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(received, "one..two..three");
    EXPECT_EQ(answered_on, std::this_thread::get_id());
    ASSERT_FALSE(sink_threads.empty());
    for (const auto& thread : sink_threads) EXPECT_EQ(thread, std::this_thread::get_id());
}

TEST(AwaitedExchange, AnAsioCancellationEndsItAndClosesTheConnection) {
    OpenStreamServer server;
    HTTPClient client;
    asio::io_context io;
    asio::cancellation_signal stop;
    std::exception_ptr ended;
    // The sink does not emit inline. It posts the emit onto io, so the signal fires from io's own
    // thread after the first piece has been delivered.
    const auto on_body = [&](std::string_view) {
        asio::post(io, [&] { stop.emit(asio::cancellation_type::terminal); });
    };
    // The completion handler carries stop's slot, so emitting terminal cancellation on stop
    // reaches the exchange that co_spawn started.
    asio::co_spawn(io, client.stream_async(post(server.url()), on_body),
                   asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr error, HTTPResponse) {
                       ended = std::move(error);
                   }));
    io.run();
    try {
        // ASSERT_TRUE inside the try returns from the test when nothing ended the exchange.
        ASSERT_TRUE(ended) << "the exchange was not stopped";
        std::rethrow_exception(ended);
    } catch (const HTTPCancelled& stopped) {
        EXPECT_STREQ(stopped.what(), "HTTP request cancelled");
        EXPECT_EQ(stopped.reason(), tovaline::core::StopReason::cancelled);
    }
    // The server must also see its socket closed, not just the client report a cancellation.
    EXPECT_TRUE(server.client_closed());
}

// Many exchanges wait on one thread: none holds a thread of its own, and no
// cap on connections per host stands in the way.
TEST(AwaitedExchange, HundredsOfRequestsToOneHostAreOpenAtOnce) {
    constexpr std::size_t kOpen = 300;
    // Each exchange holds a client socket and a server socket in this one process, hence 2 * 300
    // plus 200 spare, which is 800 descriptors.
    if (!allow_open_files(2 * kOpen + 200)) GTEST_SKIP() << "the open-file limit is too low";
    HoldingServer server;
    // Nothing is answered until all 300 are held at once. Every exchange finishing therefore
    // proves that all 300 connections to one host were open together.
    server.answer_when_held(kOpen);
    HTTPClient client;
    asio::io_context io;
    Outcomes outcomes;
    for (std::size_t i = 0; i < kOpen; ++i) asio::co_spawn(io, client.send_async(post(server.url())), outcomes.recorder());
    io.run();
    EXPECT_EQ(outcomes.answered, kOpen);
    EXPECT_EQ(outcomes.other, std::vector<std::string>{});
    // Equality, not at-least: no more requests than were sent were ever held together.
    EXPECT_EQ(server.most_held(), kOpen);
}

TEST(AwaitedExchange, AThousandInFlightAllEndWhenTheirTokenIsCancelled) {
    constexpr std::size_t kInFlight = 1000;
    // Same sizing as above: 2 * 1000 + 200 = 2200 descriptors.
    if (!allow_open_files(2 * kInFlight + 200)) GTEST_SKIP() << "the open-file limit is too low";
    HoldingServer server;
    HTTPClient client;
    asio::io_context io;
    // One token is shared by all 1000 exchanges, so a single cancel must end every one.
    const auto token = std::make_shared<CancelToken>();
    Outcomes outcomes;
    for (std::size_t i = 0; i < kInFlight; ++i)
        asio::co_spawn(io, client.send_async(post(server.url()), token), outcomes.recorder());
    bool all_held = false;
    // io.run() occupies this thread, so the wait runs on another. The cancel follows even if the
    // wait timed out, so io.run() can still return.
    std::thread canceller([&] {
        all_held = server.wait_for_held(kInFlight, 60s);
        token->cancel();
    });
    io.run();
    canceller.join();
    EXPECT_TRUE(all_held) << "the server held " << server.most_held();
    EXPECT_EQ(outcomes.cancelled, kInFlight);
    EXPECT_EQ(outcomes.other, std::vector<std::string>{});
    // Each cancelled exchange must close its socket; the server counts the closes from its side.
    EXPECT_TRUE(server.wait_for_closed(kInFlight, 60s)) << "the client closed " << server.closed();
}

// Interpreter exit stops the runtime's threads: an exchange still in flight
// then ends with an error rather than waiting for an I/O thread that is gone,
// and so does one started later.
TEST(AwaitedExchangeDeathTest, OneInFlightWhenTheRuntimeStopsEndsWithAnError) {
    // The threadsafe style re-executes the test binary for the child, which suits a process that
    // already runs threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The body runs in a child process, so stopping the Runtime singleton there leaves later tests
    // in this process untouched.
    EXPECT_EXIT(
        {
            const std::string stopped =
                "HTTP request failed: the engine's I/O thread has stopped (the interpreter is exiting)";
            bool both_stopped = false;
            {
                std::promise<void> arrived;
                LocalServer server([&](const ReceivedRequest&, Connection& connection) {
                    // arrived fires only once the server has the request, so the runtime stops
                    // while the exchange is in flight.
                    arrived.set_value();
                    // The server never answers; it just waits up to 30 s for the client to hang
                    // up.
                    connection.wait_for_peer_close(30s);
                });
                std::thread stopper([&] {
                    arrived.get_future().wait();
                    tovaline::core::Runtime::instance().stop();
                });
                const auto ending = [&] {
                    try {
                        run_here(HTTPClient().send_async(post(server.url())));
                    } catch (const HTTPError& error) {
                        return std::string(error.what());
                    }
                    return std::string("answered");
                };
                const std::string in_flight = ending();
                stopper.join();
                both_stopped = in_flight == stopped && ending() == stopped;
            }
            std::exit(both_stopped ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
