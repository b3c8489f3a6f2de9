#include "tovaline/core/cancel_token.hpp"

#include <algorithm>
#include <utility>

#include "tovaline/core/blocking_region.hpp"
#include "tovaline/core/deadline.hpp"
#include "tovaline/core/wait_probe.hpp"

namespace tovaline::core {

namespace {

StopReason passed_on(StopReason as, StopReason own) { return as == StopReason::none ? own : as; }

}  // namespace

void CancelToken::cancel(StopReason reason) {
    // The tokens still to cancel, last first. A chain of links can be as long
    // as a caller makes it (each run's caller token the one its predecessor's
    // nodes saw), so the walk keeps its work in this list, not on the stack.
    std::vector<LinkedCancel> pending;
    if (!set_cancelled(reason, pending)) return;
    while (!pending.empty()) {
        auto [token, as] = std::move(pending.back());
        pending.pop_back();
        token->set_cancelled(as, pending);
    }
}

bool CancelToken::set_cancelled(StopReason reason, std::vector<LinkedCancel>& pending) {
    if (reason == StopReason::none) reason = StopReason::cancelled;
    bool stop_made = false;
    {
        // Set under the waiters' mutex, so a wait_for that has just found the
        // token clear is already waiting when the notification comes, and a
        // stop_token() that has just made the source has it requested here.
        std::lock_guard lock(wait_mutex_);
        StopReason expected = StopReason::none;
        if (!reason_.compare_exchange_strong(expected, reason)) return false;  // only the first caller goes on
        stop_made = stop_source_.stop_possible();
    }
    cancelled_woken_.notify_all();
    if (stop_made) stop_source_.request_stop();

    // Pushed last link first, so that they are cancelled in the order linked,
    // each with the links it reaches before the next one. cancel() takes them
    // once this lock is released: no lock of ours is held while a linked token
    // is cancelled, so a cycle of links ends at the first token reached twice.
    std::lock_guard lock(links_mutex_);
    for (auto link = links_.rbegin(); link != links_.rend(); ++link) {
        auto token = link->token.lock();
        if (token && token.get() != this) pending.emplace_back(std::move(token), passed_on(link->as, reason));
    }
    return true;
}

std::stop_token CancelToken::stop_token() const {
    bool cancelled = false;
    {
        std::lock_guard lock(wait_mutex_);
        if (stop_source_.stop_possible()) return stop_source_.get_token();
        stop_source_ = std::stop_source();
        cancelled = is_cancelled();
    }
    // Cancelled before anything asked: the source is requested now, outside
    // the lock, as cancel() would have (its callbacks may cancel other tokens).
    if (cancelled) stop_source_.request_stop();
    return stop_source_.get_token();
}

bool CancelToken::wait_for(std::chrono::steady_clock::duration timeout) {
    const BlockingRegion blocking;
    const auto cancelled = [this] { return is_cancelled(); };
    std::unique_lock lock(wait_mutex_);
    const WaitProbe* probe = WaitProbe::current();
    if (probe == nullptr) return cancelled_woken_.wait_for(lock, timeout, cancelled);
    // A thread with a probe (a caller who may be interrupted) runs it between
    // slices of the wait, without the lock: it may cancel this very token.
    const auto until = deadline_after(std::chrono::ceil<std::chrono::milliseconds>(timeout));
    for (;;) {
        const auto left = until - std::chrono::steady_clock::now();
        if (cancelled_woken_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(left, kWaitProbeInterval),
                                      cancelled)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        lock.unlock();
        probe->run();
        lock.lock();
    }
}

bool CancelToken::reaches(const CancelToken& other) const {
    // Breadth first over snapshots of each token's links, so no two locks are
    // held at once; a cycle of links ends at the bound.
    constexpr std::size_t kMaxVisited = 4096;
    std::vector<const CancelToken*> seen{this};
    std::vector<std::shared_ptr<CancelToken>> alive;  // keeps the tokens of `seen` while they are read
    for (std::size_t next = 0; next < seen.size() && seen.size() < kMaxVisited; ++next) {
        if (seen[next] == &other) return true;
        std::lock_guard lock(seen[next]->links_mutex_);
        for (const auto& link : seen[next]->links_) {
            if (auto token = link.token.lock(); token && std::ranges::find(seen, token.get()) == seen.end()) {
                seen.push_back(token.get());
                alive.push_back(std::move(token));
            }
        }
    }
    return std::ranges::find(seen, &other) != seen.end();
}

bool CancelToken::has_live_links() const {
    std::lock_guard lock(links_mutex_);
    return std::ranges::any_of(links_, [](const Link& link) { return !link.token.expired(); });
}

void CancelToken::link(const std::shared_ptr<CancelToken>& other, StopReason as) {
    if (!other || other.get() == this) return;
    {
        std::lock_guard lock(links_mutex_);
        std::erase_if(links_, [](const Link& link) { return link.token.expired(); });
        links_.push_back(Link{other, as});
    }
    // cancel() may have taken its snapshot of the links before this one was
    // added; cancelling again is harmless.
    if (const StopReason own = reason(); own != StopReason::none) other->cancel(passed_on(as, own));
}

}  // namespace tovaline::core
