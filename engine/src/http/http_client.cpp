#include "tovaline/http/http_client.hpp"

#include "tovaline/core/cancel_token.hpp"
#include "tovaline/core/deadline.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tovaline::http {

namespace {

using Clock = std::chrono::steady_clock;

// The longest wait for socket activity when no deadline is nearer; cancellation
// does not wait for it (the token wakes the wait).
constexpr std::chrono::milliseconds kLongestPoll{1000};
constexpr std::size_t kMaxIdleHandles = 8;

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw std::runtime_error("HTTP client: libcurl could not be initialised");
    });
}

struct SlistDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    (void)list.release();
    list.reset(grown);
}

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// State of one exchange, reached from libcurl's callbacks.
struct Transfer {
    Transfer(const HTTPRequest& r, const HTTPClient::BodySink* s, const std::shared_ptr<core::CancelToken>& c,
             CURL* e)
        : request(r), sink(s), cancel(c), easy(e) {}

    const HTTPRequest& request;
    const HTTPClient::BodySink* sink;  // null: buffer every body
    const std::shared_ptr<core::CancelToken>& cancel;
    CURL* easy;
    HTTPResponse response;
    std::uint64_t received = 0;
    bool too_large = false;
    bool cancelled = false;
    bool stopped_reading = false;  // the sink has what it needs
    std::exception_ptr sink_error;
    Clock::time_point last_activity = Clock::now();
    curl_off_t uploaded = 0;

    bool streaming_body() {
        if (sink == nullptr) return false;
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        return status >= 200 && status < 300;
    }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    transfer.last_activity = Clock::now();
    try {
        const std::string_view line(data, bytes);
        if (line.starts_with("HTTP/")) {
            // A new response begins (after an interim 1xx, for example).
            transfer.response.headers.clear();
            return bytes;
        }
        const auto colon = line.find(':');
        if (colon != std::string_view::npos)
            transfer.response.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    } catch (...) {
        return 0;
    }
    return bytes;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    transfer.last_activity = Clock::now();
    if (bytes > transfer.request.max_response_bytes - transfer.received) {
        transfer.too_large = true;
        return 0;  // aborts the transfer
    }
    transfer.received += bytes;
    try {
        if (transfer.streaming_body()) {
            (*transfer.sink)(std::string_view(data, bytes));
        } else {
            transfer.response.body.append(data, bytes);
        }
    } catch (const StopReading&) {
        transfer.stopped_reading = true;
        return 0;
    } catch (...) {
        transfer.sink_error = std::current_exception();
        return 0;
    }
    return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) noexcept {
    auto& transfer = *static_cast<Transfer*>(user);
    if (uploaded != transfer.uploaded) {
        transfer.uploaded = uploaded;
        transfer.last_activity = Clock::now();
    }
    if (transfer.cancel && transfer.cancel->is_cancelled()) {
        transfer.cancelled = true;
        return 1;  // aborts the transfer
    }
    return 0;
}

HTTPCancelled cancelled_error(const core::CancelToken& cancel) {
    return HTTPCancelled("HTTP request cancelled", cancel.reason());
}

std::string millis_text(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

}  // namespace

struct HTTPClient::Pool {
    struct Handles {
        CURLM* multi = curl_multi_init();
        CURL* easy = curl_easy_init();
        ~Handles() {
            if (easy != nullptr) curl_easy_cleanup(easy);
            if (multi != nullptr) curl_multi_cleanup(multi);
        }
    };

    std::mutex mutex;
    std::vector<std::unique_ptr<Handles>> idle;

    // A handle pair keeps its connections open between exchanges, so reusing one
    // saves the connect and TLS handshake.
    std::unique_ptr<Handles> acquire() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                auto handles = std::move(idle.back());
                idle.pop_back();
                return handles;
            }
        }
        auto handles = std::make_unique<Handles>();
        if (handles->multi == nullptr || handles->easy == nullptr) throw std::bad_alloc();
        return handles;
    }

    void release(std::unique_ptr<Handles> handles) {
        std::lock_guard lock(mutex);
        if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(handles));
    }
};

namespace {

// Sets every option of one exchange on a freshly reset handle.
Slist configure(CURL* easy, Transfer& transfer, char* error_buffer) {
    const HTTPRequest& request = transfer.request;
    Slist headers;
    for (const auto& [name, value] : request.headers) {
        check_header_field(name, value);
        append(headers, name + ": " + value);
    }
    append(headers, "Expect:");  // no 100-continue round trip before the body

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "tovaline_engine");
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(std::min<std::uint64_t>(request.max_response_bytes, INT64_MAX)));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);

    // A proxy from the environment may carry https (it only sees a tunnel), but
    // never plain http: that would hand the request, credentials included, to a
    // host other than the one configured.
    if (request.url.starts_with("http://")) curl_easy_setopt(easy, CURLOPT_PROXY, "");

    if (request.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    return headers;
}

}  // namespace

HTTPClient::HTTPClient() : pool_(std::make_unique<Pool>()) { init_curl_once(); }

HTTPClient::~HTTPClient() = default;

HTTPResponse HTTPClient::send(const HTTPRequest& request, const std::shared_ptr<core::CancelToken>& cancel) const {
    return perform(request, nullptr, cancel);
}

HTTPResponse HTTPClient::stream(const HTTPRequest& request, const BodySink& on_body,
                                const std::shared_ptr<core::CancelToken>& cancel) const {
    return perform(request, &on_body, cancel);
}

HTTPResponse HTTPClient::perform(const HTTPRequest& request, const BodySink* sink,
                                 const std::shared_ptr<core::CancelToken>& cancel) const {
    if (cancel && cancel->is_cancelled()) throw cancelled_error(*cancel);

    // Detaching an unfinished transfer closes its connection: that is how a
    // cancelled or timed-out exchange lets go of the server. The pair then goes
    // back to the pool, whatever the outcome.
    struct Lease {
        Pool& pool;
        std::unique_ptr<Pool::Handles> handles;
        bool attached = false;
        ~Lease() {
            if (attached) curl_multi_remove_handle(handles->multi, handles->easy);
            pool.release(std::move(handles));
        }
    } lease{*pool_, pool_->acquire()};
    CURL* easy = lease.handles->easy;
    CURLM* multi = lease.handles->multi;
    curl_easy_reset(easy);

    Transfer transfer(request, sink, cancel, easy);
    char error_buffer[CURL_ERROR_SIZE] = {};
    const Slist headers = configure(easy, transfer, error_buffer);

    if (curl_multi_add_handle(multi, easy) != CURLM_OK)
        throw HTTPError(HTTPError::Kind::transport, "HTTP client: could not start the transfer");
    lease.attached = true;
    // Cancelling wakes the wait for socket activity below; curl_multi_wakeup may be called from any thread.
    struct WakeTransfer {
        CURLM* multi;
        void operator()() const noexcept { curl_multi_wakeup(multi); }
    };
    std::optional<std::stop_callback<WakeTransfer>> wake_on_cancel;
    if (cancel) wake_on_cancel.emplace(cancel->stop_token(), WakeTransfer{multi});

    const auto start = Clock::now();
    const auto overall_deadline =
        request.timeout.count() > 0 ? core::saturating_deadline(start, static_cast<std::uint64_t>(request.timeout.count()))
                                    : Clock::time_point::max();
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        if (const CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK)
            throw HTTPError(HTTPError::Kind::transport, std::string("HTTP client: ") + curl_multi_strerror(code));
        if (running == 0) {
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued))
                if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
            break;
        }
        if (cancel && cancel->is_cancelled()) throw cancelled_error(*cancel);
        const auto now = Clock::now();
        if (now >= overall_deadline)
            throw HTTPError(HTTPError::Kind::timeout, "HTTP request timed out after " + millis_text(request.timeout));
        auto wake = std::min(overall_deadline, now + kLongestPoll);
        if (request.idle_timeout.count() > 0) {
            const auto idle_deadline =
                core::saturating_deadline(transfer.last_activity, static_cast<std::uint64_t>(request.idle_timeout.count()));
            if (now >= idle_deadline)
                throw HTTPError(HTTPError::Kind::timeout,
                                "HTTP server sent nothing for " + millis_text(request.idle_timeout));
            wake = std::min(wake, idle_deadline);
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long long>(wait, 1)), nullptr);
    }

    if (transfer.sink_error) std::rethrow_exception(transfer.sink_error);
    if (transfer.cancelled) throw cancelled_error(*cancel);
    if (transfer.stopped_reading) {
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &transfer.response.status);
        return std::move(transfer.response);
    }
    if (transfer.too_large || result == CURLE_FILESIZE_EXCEEDED)
        throw HTTPError(HTTPError::Kind::too_large,
                        "HTTP response body exceeds " + std::to_string(request.max_response_bytes) + " bytes");
    if (result == CURLE_OPERATION_TIMEDOUT)
        throw HTTPError(HTTPError::Kind::timeout, "HTTP request timed out");
    if (result != CURLE_OK) {
        std::string message = "HTTP request failed: ";
        message += error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(result);
        throw HTTPError(HTTPError::Kind::transport, message);
    }
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    return std::move(transfer.response);
}

}  // namespace tovaline::http
