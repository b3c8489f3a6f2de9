#include "tovaline/http/http_client.hpp"

#include "client_handles.hpp"
#include "exchange.hpp"
#include "tovaline/core/cancel_token.hpp"
#include "tovaline/core/wait_probe.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

namespace tovaline::http {

namespace {

// The longest wait for socket activity when no deadline is nearer; cancellation
// does not wait for it (the token wakes the wait).
constexpr std::chrono::milliseconds kLongestPoll{1000};

}  // namespace

HTTPClient::HTTPClient() : HTTPClient(kIdleConnectionAge) {}

HTTPClient::HTTPClient(std::chrono::steady_clock::duration idle_age)
    : pool_(std::make_unique<ClientHandles>(idle_age)) {
    init_curl_once();
}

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
    if (cancel && cancel->is_cancelled()) throw cancelled_error(cancel->reason());
    Exchange exchange(request, sink, cancel);

    // Detaching an unfinished transfer closes its connection: that is how a
    // cancelled or timed-out exchange lets go of the server. The pair then goes
    // back to the pool, whatever the outcome.
    struct Lease {
        ClientHandles& pool;
        std::unique_ptr<ClientHandles::Handles> handles;
        bool attached = false;
        ~Lease() {
            if (attached) curl_multi_remove_handle(handles->multi, handles->easy);
            pool.release(std::move(handles));
        }
    } lease{*pool_, pool_->acquire()};
    CURL* easy = lease.handles->easy;
    CURLM* multi = lease.handles->multi;
    curl_easy_reset(easy);
    exchange.configure(easy, lease.handles->sockets);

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

    const ExchangeDeadlines deadlines(request, Clock::now());
    // A caller that must hear something while it waits (Ctrl-C) is looked at
    // between polls: its probe may cancel the exchange's token.
    const core::WaitProbe* probe = core::WaitProbe::current();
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
        if (cancel && cancel->is_cancelled()) throw cancelled_error(cancel->reason());
        const auto now = Clock::now();
        if (auto expired = deadlines.expired(now, exchange.last_activity())) throw *expired;
        const auto wake = std::min({deadlines.next(exchange.last_activity()), now + kLongestPoll,
                                    probe != nullptr ? now + core::kWaitProbeInterval : Clock::time_point::max()});
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
        int ready = 0;
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long long>(wait, 1)), &ready);
        // Bytes came, whether or not they complete anything libcurl reports.
        if (ready > 0) exchange.note_activity();
        if (probe != nullptr && ready == 0) probe->run();
    }
    return exchange.outcome(result);
}

}  // namespace tovaline::http
