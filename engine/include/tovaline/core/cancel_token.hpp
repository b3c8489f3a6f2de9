#pragma once
// Cooperative cancellation of one in-flight run.
//
// A token is one-shot: the first cancel() sets it for good and records why
// (the first reason wins). The engine polls is_cancelled() at its cancellation
// points; a wait in flight is woken through stop_token() or wait_for(), never
// by polling. Linked tokens are cancelled along with this one: that is how a
// run's own token hears its caller's token, its budget token and its parent run.
//
// Always owned through std::shared_ptr (Python, run configurations and the
// engine share one token).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include "tovaline/core/run_stopped.hpp"

namespace tovaline::core {

class CancelToken {
public:
    CancelToken() = default;
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;

    // Requests cancellation for `reason`. Thread-safe and idempotent: only the
    // first call records its reason, wakes the waits and cancels the linked
    // tokens. No lock is held while linked tokens are cancelled, so cycles of
    // links cannot deadlock.
    void cancel(StopReason reason = StopReason::cancelled);

    // One lock-free atomic load; cheap enough for a node's inner loop.
    bool is_cancelled() const noexcept { return reason_.load() != StopReason::none; }

    // Why the token was cancelled; StopReason::none while it is not.
    StopReason reason() const noexcept { return reason_.load(); }

    // Blocks the calling thread for `timeout`, or less when cancel() comes
    // first; true when the token is cancelled. For blocking work done on a
    // run's behalf outside any executor (a store waiting for its database).
    bool wait_for(std::chrono::steady_clock::duration timeout);

    // Requested by the first cancel(). A std::stop_callback on it runs on the
    // cancelling thread (at once when the token is already cancelled): how a
    // wait that is not a plain thread wait gets woken rather than polling.
    std::stop_token stop_token() const;

    // Cancelling this token cancels `other` too, for `as`, or for this token's
    // own reason when `as` is StopReason::none. Expired links are skipped, and
    // dropped when the next link is added, so a long-lived token that many
    // runs link to does not grow. A link added after this token was cancelled
    // is cancelled at once.
    void link(const std::shared_ptr<CancelToken>& other, StopReason as = StopReason::none);

    // Whether cancelling this token cancels `other`, itself or through links
    // (a run's own token is reached from its caller's token).
    bool reaches(const CancelToken& other) const;

    // Whether a token linked from this one is still alive: one with none can
    // serve a new run without its cancellation reaching anything an older run left.
    bool has_live_links() const;

private:
    using LinkedCancel = std::pair<std::shared_ptr<CancelToken>, StopReason>;

    // Cancels this token alone, for `reason`, and adds the tokens it links to
    // `pending` with the reason each is to hear; false when it was already cancelled.
    bool set_cancelled(StopReason reason, std::vector<LinkedCancel>& pending);

    struct Link {
        std::weak_ptr<CancelToken> token;
        StopReason as;
    };

    std::atomic<StopReason> reason_{StopReason::none};
    mutable std::mutex wait_mutex_;    // pairs with cancelled_woken_ for wait_for; guards stop_source_ until made
    std::condition_variable cancelled_woken_;
    // Its callbacks wake the waits in flight. Made by the first stop_token():
    // most runs' tokens are never waited on, and making one costs an allocation.
    mutable std::stop_source stop_source_{std::nostopstate};
    mutable std::mutex links_mutex_;   // guards links_
    std::vector<Link> links_;
};

}  // namespace tovaline::core
