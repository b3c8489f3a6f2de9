#pragma once
// Cooperative cancellation of one in-flight run.
//
// A token is one-shot: the first cancel() sets the flag for good. The engine
// polls is_cancelled() at its cancellation points; an asynchronous operation in
// flight can also be interrupted through the token's cancellation signal, whose
// emission is posted to the executor the engine bound to the token. Linked
// tokens are cancelled along with this one.
//
// Always owned through std::shared_ptr (Python, run configurations and the
// engine share one token).

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

namespace tovaline::core {

class CancelToken {
public:
    CancelToken() = default;
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;

    // Requests cancellation. Thread-safe and idempotent: only the first call
    // posts the signal's emission (never runs it inline) and cancels the linked
    // tokens. At most one of the two mutexes is held at any moment and neither
    // while linked tokens are cancelled, so cycles of links cannot deadlock.
    void cancel();

    // One lock-free atomic load; cheap enough for a node's inner loop.
    bool is_cancelled() const noexcept { return cancelled_.load(); }

    // Blocks the calling thread for `timeout`, or less when cancel() comes
    // first; true when the token is cancelled. For blocking work done on a
    // run's behalf outside any executor (a store waiting for its database).
    bool wait_for(std::chrono::steady_clock::duration timeout);

    // Requested by the first cancel(). A std::stop_callback on it runs on the
    // cancelling thread (at once when the token is already cancelled): how a
    // wait that is not a plain thread wait gets woken rather than polling.
    std::stop_token stop_token() const noexcept { return stop_source_.get_token(); }

    // --- Engine side -------------------------------------------------------

    // The executor on which the signal's emission runs. An operation that
    // listens on cancellation_slot() binds its own executor here first, then
    // re-checks is_cancelled() (a cancel() that came earlier posted nothing).
    // Whoever binds an executor keeps the token alive until a posted emission
    // has run, unless the token also links to itself (see link()).
    void bind_executor(asio::any_io_executor executor);
    void clear_executor();

    // The slot an asynchronous operation attaches its handler to. Attach and
    // clear it only on the bound executor's thread: the emission runs there.
    asio::cancellation_slot cancellation_slot() noexcept { return signal_.slot(); }

    // Cancelling this token cancels `other` too (expired links are skipped).
    // Linking a token to itself makes a posted emission keep the token alive.
    // A link added after this token was cancelled is cancelled at once.
    void link(const std::shared_ptr<CancelToken>& other);

private:
    std::atomic<bool> cancelled_{false};
    std::mutex wait_mutex_;            // pairs with cancelled_woken_ for wait_for
    std::condition_variable cancelled_woken_;
    std::stop_source stop_source_;     // its callbacks wake the waits in flight
    std::mutex executor_mutex_;        // guards executor_
    asio::any_io_executor executor_;   // empty: nothing to post to
    asio::cancellation_signal signal_;
    std::mutex links_mutex_;           // guards links_
    std::vector<std::weak_ptr<CancelToken>> links_;
};

}  // namespace tovaline::core
