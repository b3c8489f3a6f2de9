#include "async_transfer.hpp"

#include "transfer_driver.hpp"

#include "tovaline/core/cancel_token.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <utility>

namespace tovaline::http {

struct AsyncTransfer::CancelOnSignal {
    std::weak_ptr<AsyncTransfer> transfer;
    void operator()(asio::cancellation_type type) const {
        if (type == asio::cancellation_type::none) return;
        if (auto alive = transfer.lock()) alive->cancel(core::StopReason::cancelled);
    }
};

void AsyncTransfer::CancelOnToken::operator()() const noexcept {
    if (auto alive = transfer.lock()) alive->cancel(alive->cancel_->reason());
}

AsyncTransfer::AsyncTransfer(HTTPRequest request, HTTPClient::BodySink sink, std::shared_ptr<core::CancelToken> cancel,
                             asio::any_io_executor io)
    : request_(std::move(request)),
      sink_(std::move(sink)),
      io_sink_([this](std::string_view bytes) { hand_over(bytes); }),
      cancel_(std::move(cancel)),
      io_(std::move(io)),
      driver_(TransferDriver::of(io_)),
      exchange_(request_, sink_ ? &io_sink_ : nullptr, cancel_),
      deadlines_(request_, Clock::now()),
      deadline_timer_(io_) {}

void AsyncTransfer::start_on_io_thread() { driver_.submit(shared_from_this(), io_); }

void AsyncTransfer::drop_on_io_thread() {
    asio::post(io_, [self = shared_from_this()] { self->driver_.drop(self); });
}

void AsyncTransfer::register_cancellation(asio::cancellation_slot slot) {
    if (slot.is_connected()) slot.emplace<CancelOnSignal>(CancelOnSignal{weak_from_this()});
}

void AsyncTransfer::cancel(core::StopReason reason) {
    bool post = false;
    {
        std::lock_guard lock(mutex_);
        if (!completion_ || cancelled_) return;
        cancelled_ = reason;
        post = pump_needed();
    }
    // The connection closes now, whatever the awaiting executor is busy with.
    drop_on_io_thread();
    if (post) post_pump();
}

void AsyncTransfer::hand_over(std::string_view bytes) {
    // A streamed body's status and headers are complete once its first bytes come.
    std::optional<HTTPResponse> head;
    if (!head_taken_) {
        head = exchange_.head();
        head_taken_ = true;
    }
    bool post = false;
    {
        std::lock_guard lock(mutex_);
        if (!completion_) return;
        if (head) head_ = std::move(head);
        pending_.append(bytes);
        post = pump_needed();
    }
    if (post) post_pump();
}

void AsyncTransfer::settle(std::exception_ptr error, HTTPResponse response) {
    bool post = false;
    {
        std::lock_guard lock(mutex_);
        if (!completion_ || settled_) return;
        settled_ = true;
        outcome_error_ = std::move(error);
        outcome_ = std::move(response);
        post = pump_needed();
    }
    if (post) post_pump();
}

bool AsyncTransfer::pump_needed() {
    if (pump_scheduled_ || !completion_) return false;
    pump_scheduled_ = true;
    return true;
}

void AsyncTransfer::post_pump() {
    // Work on the awaiting executor until post() has returned: the pump may run
    // and answer before then, and the context's owner may destroy it as soon as
    // it runs out of work, while post() would still be waking its thread.
    auto working = asio::make_work_guard(awaiting_);
    asio::post(awaiting_, [self = shared_from_this()] { self->pump(); });
}

void AsyncTransfer::pump() {
    std::string bytes;
    bool settled = false;
    std::optional<core::StopReason> cancelled;
    {
        std::lock_guard lock(mutex_);
        if (!completion_) return;
        bytes.swap(pending_);
        settled = settled_;
        cancelled = cancelled_;
    }
    if (cancelled) {
        // Made before it is handed over: the temporary error it was copied
        // from shares its message, and must be gone before the waiter may
        // read and drop it.
        std::exception_ptr error = std::make_exception_ptr(cancelled_error(*cancelled));
        return answer(std::move(error), {}, true);
    }
    if (!bytes.empty()) {
        try {
            sink_(bytes);
        } catch (const StopReading&) {
            // A success: the status and headers, and the connection is not reused.
            HTTPResponse head;
            {
                std::lock_guard lock(mutex_);
                head = std::move(*head_);
            }
            return answer(nullptr, std::move(head), true);
        } catch (...) {
            return answer(std::current_exception(), {}, true);
        }
    }
    // Everything received came with the outcome, so it has all been through the sink.
    // The error is handed on, not shared: the record may go last on the I/O
    // thread, and the awaiting side alone is to hold the exception it reads.
    if (settled) return answer(std::move(outcome_error_), std::move(outcome_), false);
    // One pump at a time, and one turn of it per handler: a fast server does
    // not keep the executor from its other work.
    bool again = false;
    {
        std::lock_guard lock(mutex_);
        again = !pending_.empty() || settled_ || cancelled_;
        if (!again) pump_scheduled_ = false;
    }
    if (again) post_pump();
}

void AsyncTransfer::answer(std::exception_ptr error, HTTPResponse response, bool drop_transfer) {
    std::unique_ptr<Completion> completion;
    {
        std::lock_guard lock(mutex_);
        completion = std::move(completion_);
        pending_.clear();
    }
    if (!completion) return;
    answered_.store(true, std::memory_order_release);
    if (drop_transfer) drop_on_io_thread();
    completion->complete(std::move(error), std::move(response));
}

}  // namespace tovaline::http
