// A WebSocket call whose host-name lookup never answers still ends at once when
// it is cancelled, and when its time is up; the lookup it gave up on finishes
// later without touching the call's closed connection.
//
// The name servers that keep a lookup waiting are played by this executable's
// own getaddrinfo(), which the linker takes before the C library's: it holds
// every lookup of kSilentHost until the test releases it and hands any other
// name on to the C library.
#include "../src/http/websocket_client.hpp"

#include "tovaline/core/cancel_token.hpp"
#include "tovaline/core/concat.hpp"
#include "tovaline/core/run_here.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using tovaline::http::HTTPError;

namespace {

constexpr const char* kSilentHost = "lookup-never-answers.test";

struct SilentLookups {
    std::mutex mutex;
    std::condition_variable changed;
    int waiting = 0;  // lookups of kSilentHost being held
    bool released = false;
};

SilentLookups& silent_lookups() {
    static SilentLookups lookups;
    return lookups;
}

}  // namespace

extern "C" int getaddrinfo(const char* __restrict name, const char* __restrict service,
                           const struct addrinfo* __restrict hints, struct addrinfo** __restrict found) {
    if (name != nullptr && std::strcmp(name, kSilentHost) == 0) {
        SilentLookups& lookups = silent_lookups();
        std::unique_lock lock(lookups.mutex);
        ++lookups.waiting;
        lookups.changed.notify_all();
        // Bounded, so that a call that waits for its lookup fails its test instead of hanging it.
        lookups.changed.wait_for(lock, 10s, [&] { return lookups.released; });
        --lookups.waiting;
        lookups.changed.notify_all();
        return EAI_AGAIN;
    }
    using SystemLookup = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static const auto system_lookup = reinterpret_cast<SystemLookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return system_lookup(name, service, hints, found);
}

namespace {

class WebSocketLookup : public ::testing::Test {
protected:
    void TearDown() override {
        // The lookups the calls gave up on answer now, into connections long closed.
        SilentLookups& lookups = silent_lookups();
        std::unique_lock lock(lookups.mutex);
        lookups.released = true;
        lookups.changed.notify_all();
        EXPECT_TRUE(lookups.changed.wait_for(lock, 10s, [&] { return lookups.waiting == 0; }));
        lookups.released = false;
    }

    static bool lookup_waiting() {
        std::lock_guard lock(silent_lookups().mutex);
        return silent_lookups().waiting > 0;
    }

    // The error of one exchange with the silent host, and whether its lookup was
    // still unanswered when the exchange had ended.
    static std::pair<HTTPError, bool> exchange_with_silent_host(
        std::chrono::milliseconds timeout, const std::shared_ptr<tovaline::core::CancelToken>& cancel) {
        tovaline::http::WebSocketClient client;
        tovaline::http::WebSocketRequest request;
        request.url = tovaline::core::concat("ws://", kSilentHost, "/v1/responses");
        request.message = "{}";
        request.timeout = timeout;
        try {
            tovaline::core::run_here(client.exchange(request, [](std::string_view) { return true; }, cancel));
        } catch (const HTTPError& error) {
            return {error, lookup_waiting()};
        }
        ADD_FAILURE() << "the exchange succeeded";
        return {HTTPError(HTTPError::Kind::transport, ""), lookup_waiting()};
    }
};

TEST_F(WebSocketLookup, CancelEndsTheCallDuringALookupThatNeverAnswers) {
    auto cancel = std::make_shared<tovaline::core::CancelToken>();
    std::thread canceller([cancel] {
        SilentLookups& lookups = silent_lookups();
        {
            std::unique_lock lock(lookups.mutex);
            lookups.changed.wait_for(lock, 10s, [&] { return lookups.waiting > 0; });
        }
        cancel->cancel();
    });
    const auto [error, still_looking_up] = exchange_with_silent_host(60s, cancel);
    canceller.join();
    EXPECT_EQ(error.kind(), HTTPError::Kind::cancelled);
    EXPECT_STREQ(error.what(), "WebSocket request cancelled");
    EXPECT_TRUE(still_looking_up);
}

TEST_F(WebSocketLookup, TimeoutEndsTheCallDuringALookupThatNeverAnswers) {
    const auto [error, still_looking_up] = exchange_with_silent_host(200ms, nullptr);
    EXPECT_EQ(error.kind(), HTTPError::Kind::timeout);
    EXPECT_STREQ(error.what(), "WebSocket request timed out after 200 ms");
    EXPECT_TRUE(still_looking_up);
}

}  // namespace
