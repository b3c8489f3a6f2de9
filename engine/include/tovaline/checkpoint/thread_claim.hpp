#pragma once
// One turn of a thread at a time: a run claims its thread in its checkpoint
// store and ends the claim as it returns (see docs/stores.md, "Serving one
// thread from several processes"). Every store refuses a second claim of a
// thread within the process at once; the durable stores also keep the claim
// in their database, taken with the run's first store operation (so it costs
// no round trip of its own), renewed by their claim keeper, checked by every
// save made under it and ended by the run's final save or by release().

#include <atomic>
#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "tovaline/core/fork_safe_mutex.hpp"

namespace tovaline::checkpoint {

// How often a store's live claims are renewed: a lease outlives two renewals
// that fail or come late.
inline constexpr std::chrono::seconds kClaimRenewal{5};

// What a refused claimant knows of the claim that refused it.
enum class ClaimOwner {
    running,       // heard from lately: a turn is alive
    unresponsive,  // stopped renewing (frozen, cut off, or out of sight): it holds the thread until its lease ends
};

// How long a refused claimant is told to wait when the owner is running: a
// turn usually ends within it, where its lease may have 15 s or more to run.
inline constexpr std::chrono::seconds kRetryRunning{1};

// A run (or an edit of the state) refused because another run holds the thread.
class ThreadBusy : public std::runtime_error {
public:
    // `lease_left`: how long until the claim's lease ends unless renewed (none
    // when the claim is held in this process, which has no lease). It is what
    // retry_after() says of an unresponsive owner; a running one's turn is
    // tried again after kRetryRunning.
    explicit ThreadBusy(const std::string& thread_id, ClaimOwner owner = ClaimOwner::running,
                        std::optional<std::chrono::milliseconds> lease_left = std::nullopt);
    const std::string& thread_id() const noexcept { return thread_id_; }
    ClaimOwner owner() const noexcept { return owner_; }
    const std::optional<std::chrono::milliseconds>& retry_after() const noexcept { return retry_after_; }

private:
    std::string thread_id_;
    ClaimOwner owner_;
    std::optional<std::chrono::milliseconds> retry_after_;
};

// Whether the owner of a claim last renewed `since_renewal` ago is heard from:
// within two renewal periods.
bool renewed_lately(std::chrono::milliseconds since_renewal) noexcept;

// What a save under a claim found in place of its claim.
enum class ClaimLoss {
    no_claim,       // no claim of the thread: it lapsed and was ended or taken and ended since
    another_owner,  // another run took the thread (after the lease ended, or on proof that this owner was gone)
    given_up,       // the run's claim is being ended: its caller gave up on it
    lapsed,         // the claim is not its owner's any more (a store that cannot tell why)
};

// The failure of a save whose run no longer holds its claim: nothing of the
// save was written, and the run fails with it (ThreadClaimLostError in Python).
class ClaimLost : public std::runtime_error {
public:
    // `lease`: the store's, said in a `lapsed` claim's message.
    ClaimLost(const std::string& thread_id, ClaimLoss why, std::chrono::milliseconds lease = {});
    const std::string& thread_id() const noexcept { return thread_id_; }
    ClaimLoss why() const noexcept { return why_; }

private:
    std::string thread_id_;
    ClaimLoss why_;
};

// claim_lost of a store that cannot tell why; `lease` is the store's (how long
// a claim lives unless renewed).
ClaimLost claim_lost(const std::string& thread_id, std::chrono::milliseconds lease);

// One run's hold on one thread of one store. It is held in the process from
// the start; a store that keeps claims in its database takes it there with
// the run's first operation on the thread (taken()) and ends it there with the
// run's final save (ended()) or at release(). The store reads and sets that
// state through the const claim the run's saves receive. It must not outlive
// the store that gave it (whoever holds a claim holds the store).
class ThreadClaim {
public:
    // Ends the claim: called once, by release(), outside the caller's stop.
    using End = std::function<void(const ThreadClaim&)>;

    // `owner`: the claim's token in the store's database ("" for one held in
    // the process only).
    ThreadClaim(std::string thread_id, std::string owner, End end)
        : thread_id_(std::move(thread_id)), owner_(std::move(owner)), end_(std::move(end)) {}
    ~ThreadClaim() { release(); }
    ThreadClaim(const ThreadClaim&) = delete;
    ThreadClaim& operator=(const ThreadClaim&) = delete;

    const std::string& thread_id() const noexcept { return thread_id_; }
    const std::string& owner() const noexcept { return owner_; }
    bool in_database() const noexcept { return !owner_.empty(); }

    // Taken in the database: set by the store once the transaction that took
    // it has committed.
    bool taken() const noexcept { return taken_.load(std::memory_order_acquire); }
    void mark_taken() const noexcept { taken_.store(true, std::memory_order_release); }
    // Ended in the database by the run's final save (its row is gone).
    bool ended() const noexcept { return ended_.load(std::memory_order_acquire); }
    void mark_ended() const noexcept { ended_.store(true, std::memory_order_release); }
    // The store's own mark of when a save last found the claim held in the
    // database (a SQLite file: its connection's data version), -1 before any:
    // a save that finds nothing written since by anyone else need not look again.
    std::int64_t held_as_of() const noexcept { return held_as_of_.load(std::memory_order_acquire); }
    void mark_held_as_of(std::int64_t mark) const noexcept { held_as_of_.store(mark, std::memory_order_release); }
    // release() has begun: a save still under way (of a run its caller gave
    // up on) must not take the claim any more, nor write under it.
    bool released() const noexcept { return released_.load(std::memory_order_acquire); }

    // Ends the claim; later calls do nothing. Never throws, and does not hear
    // the caller's stop: a cancelled run, a passed deadline or a spent budget
    // must not leave the claim behind. A store that cannot end it at once
    // hands it to its claim keeper.
    void release() noexcept;

private:
    std::string thread_id_;
    std::string owner_;
    End end_;
    mutable std::atomic<bool> taken_{false};
    mutable std::atomic<bool> ended_{false};
    mutable std::atomic<std::int64_t> held_as_of_{-1};
    std::atomic<bool> released_{false};
};

// The threads claimed through one store object in this process. The child
// of a fork() starts with none: the runs that held its parent's are not there.
class LocalClaims {
public:
    // Holds `thread_id` until the claim ends; ThreadBusy while it is held.
    // `owner` and `end` are the claim's (see ThreadClaim); `end` runs before
    // the thread is let go in the process.
    std::shared_ptr<ThreadClaim> claim(const std::string& thread_id, std::string owner = {},
                                       ThreadClaim::End end = nullptr);

private:
    core::ForkSafeMutex<std::mutex> mutex_{"a checkpoint store's claims"};
    std::unordered_set<std::string> held_;
    int process_ = 0;  // whose claims held_ are
};

}  // namespace tovaline::checkpoint
