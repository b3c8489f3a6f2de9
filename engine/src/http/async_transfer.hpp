#pragma once
// One awaited HTTP exchange, shared by the coroutine that awaits it and the
// runtime's I/O thread that runs it (transfer_driver.hpp). While it is in
// flight it is a libcurl handle and this record: no thread waits for it.
//
// Two sides, one rule each. The I/O thread alone touches the handle and the
// exchange; the awaiting coroutine's executor alone runs the body sink and
// resumes the coroutine, through one "pump" handler at a time that hands over
// what the I/O thread received (body bytes, then the outcome). What crosses
// between them sits under one mutex that is never held across a call out.
// Whoever asks for the end (the run's token, an asio cancellation, the sink)
// may do so from any thread: the coroutine resumes on its executor at once and
// the I/O thread drops the transfer, closing its connection.

#include "exchange.hpp"

#include "tovaline/core/cancel_token.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace tovaline::http {

class TransferDriver;

class AsyncTransfer : public std::enable_shared_from_this<AsyncTransfer> {
public:
    using Outcome = void(std::exception_ptr, HTTPResponse);

    // Checks the request's headers (std::invalid_argument). `sink` (may be
    // empty: every body is buffered) receives a 2xx body on the awaiting executor.
    AsyncTransfer(HTTPRequest request, HTTPClient::BodySink sink, std::shared_ptr<core::CancelToken> cancel,
                  asio::any_io_executor io);
    AsyncTransfer(const AsyncTransfer&) = delete;
    AsyncTransfer& operator=(const AsyncTransfer&) = delete;

    // Takes `handler` (of signature Outcome) and starts the transfer on the I/O
    // thread; the handler runs once, on its own executor, which counts the
    // transfer as work until then.
    template <class Handler>
    void begin(Handler handler);

    // Any thread: ends the transfer as cancelled for `reason`, unless it has ended.
    void cancel(core::StopReason reason);

    // The I/O thread's side (transfer_driver.cpp).
    Exchange& exchange() noexcept { return exchange_; }
    const ExchangeDeadlines& deadlines() const noexcept { return deadlines_; }
    asio::steady_timer& deadline_timer() noexcept { return deadline_timer_; }
    CURL* easy = nullptr;  // while libcurl runs the transfer
    // True once the awaiting side has been answered: starting it would be wasted.
    bool answered() const noexcept { return answered_.load(std::memory_order_acquire); }
    // How the transfer ended, for the awaiting side: `error` or the response.
    void settle(std::exception_ptr error, HTTPResponse response);

private:
    struct Completion {
        virtual ~Completion() = default;
        virtual void complete(std::exception_ptr error, HTTPResponse response) = 0;
    };
    template <class Handler>
    struct CompletionOf;
    struct CancelOnSignal;
    struct CancelOnToken {
        std::weak_ptr<AsyncTransfer> transfer;
        void operator()() const noexcept;
    };

    void start_on_io_thread();
    // An asio cancellation of the awaiting operation cancels the transfer.
    void register_cancellation(asio::cancellation_slot slot);
    // The I/O thread's sink: queues the bytes for the pump.
    void hand_over(std::string_view bytes);
    // With mutex_ held: true when the caller must post a pump.
    bool pump_needed();
    void post_pump();
    void pump();
    // Resumes the awaiting coroutine (on its executor); drops the transfer on
    // the I/O thread first when it may still run.
    void answer(std::exception_ptr error, HTTPResponse response, bool drop_transfer);
    void drop_on_io_thread();

    const HTTPRequest request_;
    const HTTPClient::BodySink sink_;
    const HTTPClient::BodySink io_sink_;  // what the exchange calls on the I/O thread
    const std::shared_ptr<core::CancelToken> cancel_;
    const asio::any_io_executor io_;
    TransferDriver& driver_;
    asio::any_io_executor awaiting_;  // set by begin(), before the transfer starts
    Exchange exchange_;
    const ExchangeDeadlines deadlines_;
    asio::steady_timer deadline_timer_;
    bool head_taken_ = false;  // the I/O thread's

    std::mutex mutex_;  // guards what follows; never held across a call out
    std::unique_ptr<Completion> completion_;  // until the coroutine is answered
    bool pump_scheduled_ = false;             // a pump is posted or running
    std::string pending_;                     // body bytes the sink has not had yet
    std::optional<HTTPResponse> head_;        // status and headers of a streamed body
    bool settled_ = false;                    // the I/O thread has handed over the outcome
    std::exception_ptr outcome_error_;
    HTTPResponse outcome_;
    std::optional<core::StopReason> cancelled_;

    std::atomic<bool> answered_{false};
    // Set once by begin(); kept until the record goes, so that it never races a cancellation.
    std::optional<std::stop_callback<CancelOnToken>> on_token_;
};

template <class Handler>
struct AsyncTransfer::CompletionOf final : Completion {
    explicit CompletionOf(Handler h)
        : handler(std::move(h)), slot(asio::get_associated_cancellation_slot(handler)),
          work(asio::get_associated_executor(handler)) {}

    void complete(std::exception_ptr error, HTTPResponse response) override {
        if (slot.is_connected()) slot.clear();
        std::move(handler)(std::move(error), std::move(response));
        // Only now: the awaiting context may finish as soon as its work runs out.
        work.reset();
    }

    Handler handler;
    asio::associated_cancellation_slot_t<Handler> slot;
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
};

template <class Handler>
void AsyncTransfer::begin(Handler handler) {
    auto completion = std::make_unique<CompletionOf<Handler>>(std::move(handler));
    awaiting_ = completion->work.get_executor();
    auto slot = completion->slot;
    {
        std::lock_guard lock(mutex_);
        completion_ = std::move(completion);
    }
    start_on_io_thread();
    // After the start is queued, so that a cancellation's drop follows it.
    register_cancellation(slot);
    if (cancel_) on_token_.emplace(cancel_->stop_token(), CancelOnToken{weak_from_this()});
}

}  // namespace tovaline::http
