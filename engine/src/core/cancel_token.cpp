#include "tovaline/core/cancel_token.hpp"

#include <asio/post.hpp>

#include <utility>

namespace tovaline::core {

void CancelToken::cancel() {
    {
        // Set under the waiters' mutex, so a wait_for that has just found the
        // flag clear is already waiting when the notification comes.
        std::lock_guard lock(wait_mutex_);
        if (cancelled_.exchange(true)) return;  // only the first caller goes on
    }
    cancelled_woken_.notify_all();
    stop_source_.request_stop();

    // A posted emission must not outlive the token. When the token links to
    // itself, that link supplies an owner to hand to the emission.
    std::shared_ptr<CancelToken> keep_alive;
    {
        std::lock_guard lock(links_mutex_);
        for (const auto& link : links_) {
            auto token = link.lock();
            if (token.get() == this) {
                keep_alive = std::move(token);
                break;
            }
        }
    }

    {
        std::lock_guard lock(executor_mutex_);
        if (executor_) {
            // Runs later on the executor's thread, where the listening operation
            // attached its handler; takes no lock of ours.
            asio::post(executor_, [self = this, keep_alive = std::move(keep_alive)] {
                self->signal_.emit(asio::cancellation_type::all);
            });
        }
    }

    std::vector<std::shared_ptr<CancelToken>> linked;
    {
        std::lock_guard lock(links_mutex_);
        linked.reserve(links_.size());
        for (const auto& link : links_) {
            auto token = link.lock();
            if (token && token.get() != this) linked.push_back(std::move(token));
        }
    }
    // No lock of ours is held here, so a cycle of links ends at the flag of the
    // first token reached twice.
    for (const auto& token : linked) token->cancel();
}

bool CancelToken::wait_for(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(wait_mutex_);
    return cancelled_woken_.wait_for(lock, timeout, [this] { return cancelled_.load(); });
}

void CancelToken::bind_executor(asio::any_io_executor executor) {
    std::lock_guard lock(executor_mutex_);
    executor_ = std::move(executor);
}

void CancelToken::clear_executor() {
    std::lock_guard lock(executor_mutex_);
    executor_ = asio::any_io_executor{};
}

void CancelToken::link(const std::shared_ptr<CancelToken>& other) {
    if (!other) return;
    {
        std::lock_guard lock(links_mutex_);
        links_.emplace_back(other);
    }
    // cancel() may have taken its snapshot of the links before this one was
    // added; cancelling again is harmless.
    if (is_cancelled() && other.get() != this) other->cancel();
}

}  // namespace tovaline::core
