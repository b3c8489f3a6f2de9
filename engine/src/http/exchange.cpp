/*
 * Runs one HTTP request on a libcurl easy handle and turns what libcurl reports into an
 * HTTPResponse or an exception. The constructor builds the header list, and configure wires the
 * request and the callbacks in ExchangeCallbacks into the handle. While the transfer runs, those
 * callbacks record headers, body bytes, activity times and failure flags on the Exchange. Once
 * libcurl finishes, outcome reads those flags in a fixed priority to choose the result.
 * ExchangeDeadlines gives the driver the overall and idle deadlines to check against the
 * Exchange's last activity.
 */
#include "exchange.hpp"

#include "connection_sockets.hpp"
#include "socket_shortage.hpp"

#include "tovaline/core/cancel_token.hpp"
#include "tovaline/core/deadline.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string_view>

namespace tovaline::http {

namespace {

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

std::string millis_text(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

}  // namespace

// If curl_global_init fails, the exception leaves the once_flag unset, so a later call tries the
// initialisation again.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw std::runtime_error("HTTP client: libcurl could not be initialised");
    });
}

HTTPCancelled cancelled_error(core::StopReason reason) { return HTTPCancelled("HTTP request cancelled", reason); }

// A timeout of zero or less means no overall deadline: overall_ becomes the largest time point,
// which now never reaches.
ExchangeDeadlines::ExchangeDeadlines(const HTTPRequest& request, Clock::time_point start)
    : request_(request),
      overall_(request.timeout.count() > 0
                   ? core::saturating_deadline(start, static_cast<std::uint64_t>(request.timeout.count()))
                   : Clock::time_point::max()) {}

// The overall deadline is tested first, so when both are due the message names the overall
// timeout. The idle deadline counts from the last byte or upload progress, not from the start.
std::optional<HTTPError> ExchangeDeadlines::expired(Clock::time_point now, Clock::time_point last_activity) const {
    if (now >= overall_)
        return HTTPError(HTTPError::Kind::timeout, "HTTP request timed out after " + millis_text(request_.timeout));
    if (request_.idle_timeout.count() > 0 &&
        now >= core::saturating_deadline(last_activity, static_cast<std::uint64_t>(request_.idle_timeout.count())))
        return HTTPError(HTTPError::Kind::timeout, "HTTP server sent nothing for " + millis_text(request_.idle_timeout));
    return std::nullopt;
}

// The earliest moment expired could report something, for arming the driver's timer. Without an
// idle timeout, that is just the overall deadline.
Clock::time_point ExchangeDeadlines::next(Clock::time_point last_activity) const {
    if (request_.idle_timeout.count() <= 0) return overall_;
    return std::min(overall_,
                    core::saturating_deadline(last_activity, static_cast<std::uint64_t>(request_.idle_timeout.count())));
}

// libcurl's callbacks: C functions that must not throw.
struct ExchangeCallbacks {
    // Any return other than `bytes` makes libcurl abort the transfer, so an allocation failure
    // returns 0.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
        auto& exchange = *static_cast<Exchange*>(user);
        const std::size_t bytes = size * count;
        exchange.last_activity_ = Clock::now();
        try {
            const std::string_view line(data, bytes);
            // Each status line resets the headers, so only the final response's headers are kept,
            // not those of a 100 or 103.
            if (line.starts_with("HTTP/")) {
                // A new response begins (after an interim 1xx, for example).
                exchange.response_.headers.clear();
                return bytes;
            }
            // Lines without a colon, such as the blank line that ends the header block, are
            // skipped.
            const auto colon = line.find(':');
            if (colon != std::string_view::npos)
                exchange.response_.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        } catch (...) {
            return 0;
        }
        return bytes;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
        auto& exchange = *static_cast<Exchange*>(user);
        const std::size_t bytes = size * count;
        exchange.last_activity_ = Clock::now();
        // Written as a subtraction so that nothing overflows, because received_ never exceeds the
        // maximum. For example, with a maximum of 10, 8 bytes received and a 3-byte chunk, 3 > 2
        // and the transfer stops.
        if (bytes > exchange.request_.max_response_bytes - exchange.received_) {
            exchange.too_large_ = true;
            return 0;  // aborts the transfer
        }
        exchange.received_ += bytes;
        try {
            // Only a 2xx body goes to the sink. An error response's body is buffered so that it
            // can be reported.
            if (exchange.streaming_body()) {
                (*exchange.sink_)(std::string_view(data, bytes));
            } else {
                exchange.response_.body.append(data, bytes);
            }
        } catch (const StopReading&) {
            // The sink ended reading on purpose. outcome then returns the response as received so
            // far instead of an error.
            exchange.stopped_reading_ = true;
            return 0;
        } catch (...) {
            // Kept for outcome to rethrow, because no exception may cross into libcurl.
            exchange.sink_error_ = std::current_exception();
            return 0;
        }
        return bytes;
    }

    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) noexcept {
        auto& exchange = *static_cast<Exchange*>(user);
        // Only a change in the upload count counts as activity, so a long upload is not taken for
        // an idle server.
        if (uploaded != exchange.uploaded_) {
            exchange.uploaded_ = uploaded;
            exchange.last_activity_ = Clock::now();
        }
        if (exchange.cancel_ && exchange.cancel_->is_cancelled()) {
            exchange.cancelled_ = true;
            return 1;  // aborts the transfer
        }
        return 0;
    }

    // The socket libcurl asked for, made close-on-exec (a child process, such as
    // a tool server the engine starts, must not keep a connection open after
    // the engine closed it), and the reason when none could be made, after
    // idle connections were closed to make room.
    static curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) noexcept {
        auto& exchange = *static_cast<Exchange*>(user);
        const auto open = [address] {
            return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        };
        int fd = open();
        int error = errno;
        // Idle connections kept for reuse give way to a request that has none.
        if (fd < 0 && (error == EMFILE || error == ENFILE) && exchange.sockets_->free_descriptors()) {
            fd = open();
            error = errno;
        }
        if (fd < 0) {
            // outcome uses this to explain a failure as a descriptor shortage instead of libcurl's
            // generic connect error.
            exchange.socket_errno_ = error;
            return CURL_SOCKET_BAD;
        }
        exchange.sockets_->opened(fd);
        return fd;
    }

    static int before_request(void* user, char* peer_ip, char*, int peer_port, int local_port) noexcept {
        static_cast<Exchange*>(user)->sockets_->before_request(peer_ip, peer_port, local_port);
        // The request always goes ahead. A stale connection has already been shut down, so the
        // send fails and libcurl retries the request on a new connection.
        return CURL_PREREQFUNC_OK;
    }
};

// Every header is validated before anything is sent, and check_header_field throws on a bad one.
Exchange::Exchange(const HTTPRequest& request, const HTTPClient::BodySink* sink,
                   std::shared_ptr<core::CancelToken> cancel)
    : request_(request), sink_(sink), cancel_(std::move(cancel)) {
    const auto append = [this](const std::string& line) {
        // On success the returned head owns the old nodes too. So the old pointer is released, not
        // freed, before the new one is adopted. On failure headers_ still owns the unchanged list.
        curl_slist* grown = curl_slist_append(headers_.get(), line.c_str());
        if (grown == nullptr) throw std::bad_alloc();
        (void)headers_.release();
        headers_.reset(grown);
    };
    for (const auto& [name, value] : request.headers) {
        check_header_field(name, value);
        append(name + ": " + value);
    }
    // An empty "Expect:" removes libcurl's own Expect header, so the body is sent at once.
    append("Expect:");  // no 100-continue round trip before the body
}

// Must run before streaming_body, head or outcome, which read easy_. `sockets` must outlive the
// handle's connections, because libcurl closes them through it.
void Exchange::configure(CURL* easy, ConnectionSockets& sockets) {
    easy_ = easy;
    sockets_ = &sockets;
    const HTTPRequest& request = request_;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    // An empty string makes libcurl offer every encoding it supports and decode the body, so sizes
    // and sinks see decoded bytes.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "tovaline_engine");
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text_);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_.get());
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(std::min<std::uint64_t>(request.max_response_bytes, INT64_MAX)));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, ExchangeCallbacks::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, ExchangeCallbacks::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, ExchangeCallbacks::on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, ExchangeCallbacks::open_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, ConnectionSockets::close_socket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &sockets);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, ExchangeCallbacks::before_request);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleConnectionAge.count()));

    // A proxy from the environment may carry https (it only sees a tunnel), but
    // never plain http: that would hand the request, credentials included, to a
    // host other than the one configured.
    if (request.url.starts_with("http://")) curl_easy_setopt(easy, CURLOPT_PROXY, "");

    // The request takes no pooled connection and leaves none behind.
    if (request.fresh_connection) {
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    }

    if (request.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        // Any method other than GET sends the body. libcurl does not copy POSTFIELDS, so
        // request_.body must stay alive until the transfer ends.
        if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
}

// The status is read at each body chunk, and a 2xx status with a sink present means the body is
// streamed.
bool Exchange::streaming_body() const {
    if (sink_ == nullptr) return false;
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status < 300;
}

// Status and headers only, with an empty body, for the awaiting side of a streamed response.
HTTPResponse Exchange::head() const {
    HTTPResponse response;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &response.status);
    response.headers = response_.headers;
    return response;
}

// The order matters, because one failure often causes another. A throwing sink or a cancellation
// makes libcurl report a write or abort error, so those flags are checked before `result`, and the
// caller sees the sink's exception or HTTPCancelled. Likewise too_large_ is checked before the
// generic transport error its aborted write produced.
HTTPResponse Exchange::outcome(CURLcode result) {
    if (sink_error_) std::rethrow_exception(sink_error_);
    if (cancelled_) throw cancelled_error(cancel_->reason());
    if (stopped_reading_) {
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &response_.status);
        return std::move(response_);
    }
    if (too_large_ || result == CURLE_FILESIZE_EXCEEDED)
        throw HTTPError(HTTPError::Kind::too_large,
                        "HTTP response body exceeds " + std::to_string(request_.max_response_bytes) + " bytes");
    if (result == CURLE_OPERATION_TIMEDOUT) throw HTTPError(HTTPError::Kind::timeout, "HTTP request timed out");
    // A recorded socket errno only explains a failed result. If libcurl later succeeded on another
    // path, the response is returned.
    if (const auto shortage = no_socket_text(socket_errno_); result != CURLE_OK && shortage)
        throw HTTPError(HTTPError::Kind::transport, "HTTP request failed: " + *shortage);
    if (result != CURLE_OK) {
        std::string message = "HTTP request failed: ";
        // libcurl's error buffer is more specific when it was filled, and the generic text for the
        // code is the fallback.
        message += error_text_[0] != '\0' ? error_text_ : curl_easy_strerror(result);
        throw HTTPError(HTTPError::Kind::transport, message);
    }
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &response_.status);
    return std::move(response_);
}

}  // namespace tovaline::http
