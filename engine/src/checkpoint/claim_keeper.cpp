#include "tovaline/checkpoint/claim_keeper.hpp"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "tovaline/core/run_cancellation.hpp"

namespace tovaline::checkpoint {

void ClaimKeeper::Schedule::failed(Clock::time_point now) {
    // Doubling stops at the longest pause long before the shift could overflow.
    const int doublings = std::min(failures, 4);
    ++failures;
    next = now + std::min(kFirstRetryPause * (1 << doublings), kLongestRetryPause);
}

ClaimKeeper::ClaimKeeper(std::chrono::milliseconds lease, Renew renew, End end, std::chrono::milliseconds renewal)
    : lease_(lease), renewal_(renewal), renew_(std::move(renew)), end_(std::move(end)),
      process_(static_cast<int>(getpid())) {}

ClaimKeeper::~ClaimKeeper() {
    if (in_forked_child()) {
        static_cast<void>(thread_.release());  // not this process's thread
        return;
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_->cancel();
    wake_.notify_all();
    if (thread_) thread_->join();
}

bool ClaimKeeper::in_forked_child() const noexcept { return static_cast<int>(getpid()) != process_; }

namespace {

// The keepers that outlived their stores to finish the ends handed to them.
// A finished one is let go as the next comes; the rest are stopped when the
// process exits (static destruction).
class RetiredKeepers {
public:
    static RetiredKeepers& instance() {
        static RetiredKeepers keepers;
        return keepers;
    }

    void keep(std::shared_ptr<ClaimKeeper> keeper, const std::function<bool(const ClaimKeeper&)>& finished) {
        std::vector<std::shared_ptr<ClaimKeeper>> done;
        {
            std::lock_guard lock(mutex_);
            for (auto& kept : kept_) {
                if (finished(*kept)) done.push_back(std::move(kept));
            }
            std::erase(kept_, nullptr);
            kept_.push_back(std::move(keeper));
        }
        // Destroyed (their threads joined) outside the lock.
    }

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<ClaimKeeper>> kept_;
};

}  // namespace

void ClaimKeeper::retire(std::shared_ptr<ClaimKeeper> keeper) {
    if (!keeper || keeper->in_forked_child()) return;
    {
        std::lock_guard lock(keeper->mutex_);
        keeper->live_.clear();
        if (keeper->handed_over_.empty() || keeper->stopping_) return;  // goes with `keeper`, now
        keeper->retired_ = true;
    }
    keeper->wake_.notify_all();
    RetiredKeepers::instance().keep(std::move(keeper), [](const ClaimKeeper& kept) { return kept.finished(); });
}

bool ClaimKeeper::finished() const {
    std::lock_guard lock(mutex_);
    return retired_ && handed_over_.empty();
}

void ClaimKeeper::taken(const ThreadClaim& claim) {
    claim.mark_taken();
    if (in_forked_child()) return;
    std::lock_guard lock(mutex_);
    // Released meanwhile (its caller gave up on the run): its end deletes the row.
    if (stopping_ || claim.released()) return;
    const Clock::time_point now = Clock::now();
    // Its take reached the database just now: the renewals start afresh.
    if (live_.empty()) renewals_ = Schedule{now + renewal_};
    live_[claim.owner()] = Kept{claim.thread_id(), now + lease_};
    start();
    // Woken only when it would otherwise sleep past the renewal due: a claim
    // that ends before then (most runs' do) costs the keeper nothing, and one
    // that lives on is seen when the keeper next wakes, soon enough.
    if (renewals_.next < sleeps_until_) wake_.notify_all();
}

void ClaimKeeper::ended(const ThreadClaim& claim) {
    claim.mark_ended();
    if (in_forked_child()) return;
    std::lock_guard lock(mutex_);
    live_.erase(claim.owner());
}

bool ClaimKeeper::renewal_due(const ThreadClaim& claim) const {
    if (in_forked_child()) return false;
    std::lock_guard lock(mutex_);
    const auto kept = live_.find(claim.owner());
    return kept != live_.end() && kept->second.lease_ends - lease_ + renewal_ <= Clock::now();
}

void ClaimKeeper::renewed(const ThreadClaim& claim, Clock::time_point at) {
    if (in_forked_child()) return;
    std::lock_guard lock(mutex_);
    if (auto kept = live_.find(claim.owner()); kept != live_.end()) {
        kept->second.lease_ends = std::max(kept->second.lease_ends, at + lease_);
    }
}

void ClaimKeeper::end(const ThreadClaim& claim, const std::function<void()>& end_now) {
    // Ended by the run's final save, which has told the keeper already.
    if (claim.ended() || !claim.in_database() || in_forked_child()) return;
    {
        std::lock_guard lock(mutex_);
        live_.erase(claim.owner());
    }
    // Tried even when not known to be taken: a save of a run its caller gave up
    // on may be taking it right now, and commits before this delete or not at all.
    try {
        end_now();
    } catch (...) {
        hand_over(claim);
    }
}

void ClaimKeeper::hand_over(const ThreadClaim& claim) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // The run has just failed to end it: the keeper's first try comes after a pause.
    if (handed_over_.empty()) ends_ = Schedule{Clock::now() + kFirstRetryPause};
    handed_over_[claim.owner()] = Kept{claim.thread_id(), Clock::now() + lease_};
    start();
    wake_.notify_all();
}

std::optional<std::string> ClaimKeeper::handed_over(const std::string& thread_id) const {
    if (in_forked_child()) return std::nullopt;
    std::lock_guard lock(mutex_);
    for (const auto& [owner, kept] : handed_over_) {
        if (kept.thread_id == thread_id) return owner;
    }
    return std::nullopt;
}

void ClaimKeeper::start() {
    if (!thread_) thread_ = std::make_unique<std::thread>([this] { keep_going(); });
}

void ClaimKeeper::keep_going() {
    const core::RunCancellationScope hears(stop_);
    std::unique_lock lock(mutex_);
    while (!stopping_ && !(retired_ && handed_over_.empty())) {
        if (!handed_over_.empty() && Clock::now() >= ends_.next) end_handed_over(lock);
        if (!stopping_) renew_due(lock);
        // With no claim live it still sleeps until the renewal that was due:
        // the claims of the runs that follow, each due later, need not wake it.
        Clock::time_point wake_at = renewals_.next;
        if (live_.empty() && wake_at <= Clock::now()) wake_at = Clock::time_point::max();
        if (!handed_over_.empty()) wake_at = std::min(wake_at, ends_.next);
        if (stopping_) break;
        sleeps_until_ = wake_at;
        wake_.wait_until(lock, wake_at);
        sleeps_until_ = Clock::time_point::min();
    }
}

void ClaimKeeper::renew_due(std::unique_lock<std::mutex>& lock) {
    // A lease that ended unrenewed is not brought back: another run may have
    // taken the thread since, and the run that held it learns so at its next save.
    std::erase_if(live_, [now = Clock::now()](const auto& kept) { return kept.second.lease_ends <= now; });
    if (live_.empty() || Clock::now() < renewals_.next) return;
    std::vector<Claim> claims;
    Clock::time_point until = Clock::now();
    for (const auto& [owner, kept] : live_) {
        claims.push_back(Claim{kept.thread_id, owner});
        until = std::max(until, kept.lease_ends);
    }
    const Clock::time_point started = Clock::now();
    bool renewed = false;
    lock.unlock();
    try {
        renew_(claims, until);
        renewed = true;
    } catch (...) {
        // Tried again after a pause: a lease outlives two renewals that fail.
    }
    lock.lock();
    if (!renewed) {
        renewals_.failed(Clock::now());
        return;
    }
    for (const Claim& claim : claims) {
        if (auto kept = live_.find(claim.owner); kept != live_.end()) kept->second.lease_ends = started + lease_;
    }
    renewals_ = Schedule{started + renewal_};
}

void ClaimKeeper::end_handed_over(std::unique_lock<std::mutex>& lock) {
    const std::map<std::string, Kept> due = handed_over_;
    bool failed = false;
    for (const auto& [owner, kept] : due) {
        if (stopping_) return;
        bool done = Clock::now() >= kept.lease_ends;  // lapsed anyway: whoever comes next takes the row
        if (!done) {
            lock.unlock();
            try {
                end_(Claim{kept.thread_id, owner}, kept.lease_ends);
                done = true;
            } catch (...) {
                failed = true;  // tried again after a pause, until its lease ends
            }
            lock.lock();
        }
        if (done) handed_over_.erase(owner);
    }
    if (failed) {
        ends_.failed(Clock::now());
    } else {
        ends_ = Schedule{};
    }
}

}  // namespace tovaline::checkpoint
