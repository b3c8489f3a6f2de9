#pragma once
// One HTTP exchange as libcurl runs it, whichever loop drives it: the blocking
// loop of HTTPClient::send and stream on the caller's thread, or the runtime's
// I/O thread for the awaitable calls. Both set a handle up, read its callbacks,
// time it and report how it ended through this one record, so the two paths
// keep the same rules (TLS, no redirects, no proxy for plain http, header
// checks, size limit) and the same error texts.

#include "tovaline/http/http_client.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace tovaline::core {
class CancelToken;
}

namespace tovaline::http {

class ConnectionSockets;

using Clock = std::chrono::steady_clock;

// How long a kept-alive connection may sit with no request on it before it is
// closed (docs/architecture.md, "Limits at scale").
inline constexpr std::chrono::seconds kIdleConnectionAge{30};

// libcurl's process-wide set-up, once, before the first handle.
void init_curl_once();

// What a transfer stopped for `reason` (the run's token's) reports.
HTTPCancelled cancelled_error(core::StopReason reason);

// The request's two timeouts as instants: the overall one from the start, the
// idle one from the server's last sign of life.
class ExchangeDeadlines {
public:
    ExchangeDeadlines(const HTTPRequest& request, Clock::time_point start);

    // The timeout that has passed at `now`, if one has.
    std::optional<HTTPError> expired(Clock::time_point now, Clock::time_point last_activity) const;
    // The next instant at which one of them may pass; max() when neither is set.
    Clock::time_point next(Clock::time_point last_activity) const;

private:
    const HTTPRequest& request_;
    Clock::time_point overall_;
};

class Exchange {
public:
    // Checks every header of `request` (std::invalid_argument: nothing is sent).
    // `sink` (may be null: every body is buffered) receives a 2xx body; both
    // must outlive the exchange.
    Exchange(const HTTPRequest& request, const HTTPClient::BodySink* sink, std::shared_ptr<core::CancelToken> cancel);
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Sets every option of this exchange on `easy`, a fresh or reset handle
    // that belongs to this exchange until it ends, run by the multi handle
    // whose connections `sockets` records.
    void configure(CURL* easy, ConnectionSockets& sockets);

    // Bytes came from the server (the driving loop saw its socket readable):
    // the idle timeout counts from now, even when they complete no header line.
    void note_activity() noexcept { last_activity_ = Clock::now(); }

    const HTTPRequest& request() const noexcept { return request_; }
    Clock::time_point last_activity() const noexcept { return last_activity_; }

    // The status and headers received so far.
    HTTPResponse head() const;

    // The response, once libcurl has ended the transfer with `result`; else
    // the error that ended it: the sink's own exception, HTTPCancelled, or an
    // HTTPError saying what went wrong.
    HTTPResponse outcome(CURLcode result);

private:
    friend struct ExchangeCallbacks;

    bool streaming_body() const;

    struct SlistDeleter {
        void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
    };

    const HTTPRequest& request_;
    const HTTPClient::BodySink* sink_;
    std::shared_ptr<core::CancelToken> cancel_;
    std::unique_ptr<curl_slist, SlistDeleter> headers_;
    CURL* easy_ = nullptr;
    ConnectionSockets* sockets_ = nullptr;
    HTTPResponse response_;
    std::uint64_t received_ = 0;
    bool too_large_ = false;
    bool cancelled_ = false;
    bool stopped_reading_ = false;  // the sink has what it needs
    int socket_errno_ = 0;          // why no socket could be opened
    std::exception_ptr sink_error_;
    Clock::time_point last_activity_ = Clock::now();
    curl_off_t uploaded_ = 0;
    char error_text_[CURL_ERROR_SIZE] = {};
};

}  // namespace tovaline::http
