#pragma once
// Keeps a durable store's claims alive, and ends the ones a run could not end
// at once. It owns a thread of its own, started with the store's first claim
// taken in its database and joined when the keeper is destroyed (with the
// store), so a renewal never waits behind a run, the runtime's pool of
// blocking calls or the store's other work; the store gives it calls on a
// database connection of its own. Every kClaimRenewal it renews all live
// claims in one call. A call that fails (the database away, its lock held too
// long) is tried again after a pause that doubles with each failure in a row,
// from kFirstRetryPause up to kLongestRetryPause: a renewal for as long as a
// lease it serves still lives, a claim whose lease ended unrenewed being
// renewed no more (another run may hold its thread by then); an end handed to
// it until done, or until the claim's lease has ended anyway, even once its
// store is gone (see retire()). Its calls run under its stop (the store's
// waits hear it), which its destruction gives. In the child of a fork() it
// does nothing: the claims, and the thread, are the parent's.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tovaline/checkpoint/thread_claim.hpp"
#include "tovaline/core/cancel_token.hpp"

namespace tovaline::checkpoint {

class ClaimKeeper {
public:
    using Clock = std::chrono::steady_clock;
    // The pause before the first retry of a call that failed: a database back
    // from a short absence is used at once.
    static constexpr std::chrono::milliseconds kFirstRetryPause{100};
    // The longest: a database that stays away is not spun on, and a lease of
    // the shortest kind (15 s, renewed after 5 s) still sees a dozen tries.
    static constexpr std::chrono::milliseconds kLongestRetryPause{1000};
    struct Claim {
        std::string thread_id;
        std::string owner;
    };
    // Renews every claim of `claims` (one statement), waiting for the
    // database no later than `until`, when the last of their leases ends;
    // throws when it could not.
    using Renew = std::function<void(const std::vector<Claim>& claims, Clock::time_point until)>;
    // Ends `claim` (deletes its row, if still its owner's), waiting no later
    // than `until`; throws when it could not.
    using End = std::function<void(const Claim& claim, Clock::time_point until)>;

    // `lease`: how long a claim lives in the store's database unless renewed.
    ClaimKeeper(std::chrono::milliseconds lease, Renew renew, End end,
                std::chrono::milliseconds renewal = kClaimRenewal);
    // Stops: a call under way hears the stop and is waited for, so neither
    // call runs once this returns. Ends still handed over are left to lapse
    // (retire() lets them finish first).
    ~ClaimKeeper();

    // Its store is going: the keeper renews nothing more, and goes at once
    // unless ends are still handed over. Those are finished first, as before
    // (until done, or their leases end), by the keeper living on without its
    // store: a claim its run could not end must not hold its thread for a
    // whole lease because the store object went. A keeper living on is held
    // by the process and stopped, its ends left to lapse, at the process's
    // exit at the latest, when its holder's death frees them anyway. Its
    // calls must hold what they use (the connection), not the store.
    static void retire(std::shared_ptr<ClaimKeeper> keeper);
    ClaimKeeper(const ClaimKeeper&) = delete;
    ClaimKeeper& operator=(const ClaimKeeper&) = delete;

    std::chrono::milliseconds lease() const noexcept { return lease_; }
    std::chrono::milliseconds renewal() const noexcept { return renewal_; }

    // Once the transaction that took `claim` in the database has committed:
    // marks it taken and renews it from now on.
    void taken(const ThreadClaim& claim);
    // Once the transaction of the run's final save, which deleted the claim's
    // row, has committed: marks it ended and renews it no more.
    void ended(const ThreadClaim& claim);

    // Whether a save of the run holding `claim` should renew it in its own
    // transaction: it is renewed by the keeper (its lease did not end
    // unrenewed) and was last renewed at least one renewal period ago. A save
    // holds the database's write lock anyway, so a stream of other writers
    // that keeps the keeper's own renewal waiting cannot starve a run that saves.
    bool renewal_due(const ThreadClaim& claim) const;
    // Once the transaction of a save that renewed `claim`, begun at `at`, has committed.
    void renewed(const ThreadClaim& claim, Clock::time_point at);

    // The end every durable store gives its claims (see ThreadClaim::End):
    // nothing more when the final save ended it or it was never taken;
    // otherwise `end_now` (which may throw when the database is busy), and
    // when that fails the end is handed over to the keeper's thread.
    void end(const ThreadClaim& claim, const std::function<void()>& end_now);

    // The owner of the claim of `thread_id` whose end was handed over and is
    // not done yet, if any: the next claim of the thread through the same
    // store takes that row as its own at once.
    std::optional<std::string> handed_over(const std::string& thread_id) const;

private:
    struct Kept {
        std::string thread_id;
        Clock::time_point lease_ends;
    };
    // When a kind of call (renewals, ends) is made next, and how many of its
    // calls failed in a row: each failure doubles the pause before the next.
    struct Schedule {
        Clock::time_point next{};
        int failures = 0;
        void failed(Clock::time_point now);
    };

    void hand_over(const ThreadClaim& claim);
    bool in_forked_child() const noexcept;
    // Retired, with no end left to finish: its thread has ended or is ending.
    bool finished() const;
    // With mutex_ held: starts the thread if it is not running.
    void start();
    void keep_going();
    void renew_due(std::unique_lock<std::mutex>& lock);
    void end_handed_over(std::unique_lock<std::mutex>& lock);

    const std::chrono::milliseconds lease_;
    const std::chrono::milliseconds renewal_;
    const Renew renew_;
    const End end_;
    const int process_;
    std::shared_ptr<core::CancelToken> stop_ = std::make_shared<core::CancelToken>();
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::string, Kept> live_;          // owner -> claim renewed
    std::map<std::string, Kept> handed_over_;   // owner -> claim to end
    Schedule renewals_;
    Schedule ends_;
    // When the keeper's thread wakes next unless woken; min() while it is
    // awake (it looks at every schedule before it sleeps again).
    Clock::time_point sleeps_until_ = Clock::time_point::min();
    bool stopping_ = false;
    bool retired_ = false;  // its store is gone: it only finishes the ends handed over
    // Held through a pointer: the child of a fork() has no such thread and
    // must never join or destroy it.
    std::unique_ptr<std::thread> thread_;
};

}  // namespace tovaline::checkpoint
