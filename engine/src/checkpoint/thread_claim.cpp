#include "tovaline/checkpoint/thread_claim.hpp"

#include <unistd.h>

#include "tovaline/core/message_text.hpp"
#include "tovaline/core/run_cancellation.hpp"

namespace tovaline::checkpoint {

namespace {

std::string refusal(const std::string& thread_id, ClaimOwner owner,
                    const std::optional<std::chrono::milliseconds>& retry_after) {
    // Services match on the first sentence: it stays as it is.
    std::string text = "thread " + core::quote(thread_id) +
                       " has a turn running (in this process or another); wait for it to end, then start the next turn";
    if (owner == ClaimOwner::unresponsive) {
        text += " (its owner has stopped renewing its claim: frozen, cut off, or in a process this one cannot see";
        if (retry_after) text += "; the claim lapses in " + std::to_string((retry_after->count() + 999) / 1000) + " s";
        text += ")";
    }
    return text;
}

// Why a save found its claim gone, as its message says it.
std::string loss(ClaimLoss why, std::chrono::milliseconds lease) {
    switch (why) {
        case ClaimLoss::no_claim:
            return "the thread has no claim any more (this run's lapsed and was taken and ended by another run)";
        case ClaimLoss::another_owner:
            return "another run holds the thread now (it took the claim once this run's lease had ended or its "
                   "sessions were gone)";
        case ClaimLoss::given_up:
            return "its caller gave the run up and its claim is being ended";
        case ClaimLoss::lapsed:
            break;
    }
    return "its claim is not its own any more (it lapsed, unrenewed for " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(lease).count()) +
           " s, and another run may hold the thread now)";
}

std::string lost(const std::string& thread_id, const std::string& why) {
    return "thread " + core::quote(thread_id) + " is no longer held by this run: " + why +
           "; the checkpoint was not saved";
}

}  // namespace

ThreadBusy::ThreadBusy(const std::string& thread_id, ClaimOwner owner,
                       std::optional<std::chrono::milliseconds> lease_left)
    : std::runtime_error(refusal(thread_id, owner, lease_left)),
      thread_id_(thread_id),
      owner_(owner),
      retry_after_(owner == ClaimOwner::running ? std::optional<std::chrono::milliseconds>(kRetryRunning)
                                                : lease_left) {}

bool renewed_lately(std::chrono::milliseconds since_renewal) noexcept { return since_renewal <= 2 * kClaimRenewal; }

ClaimLost::ClaimLost(const std::string& thread_id, ClaimLoss why, std::chrono::milliseconds lease)
    : std::runtime_error(lost(thread_id, loss(why, lease))), thread_id_(thread_id), why_(why) {}

ClaimLost claim_lost(const std::string& thread_id, std::chrono::milliseconds lease) {
    return ClaimLost(thread_id, ClaimLoss::lapsed, lease);
}

void ThreadClaim::release() noexcept {
    if (!end_) return;
    const End end = std::move(end_);
    end_ = nullptr;
    released_.store(true, std::memory_order_release);
    try {
        // The end must happen whatever stopped the run: it hears no stop of the caller's.
        const core::RunCancellationScope outside_the_callers_stop(nullptr);
        end(*this);
    } catch (...) {
        // See the declaration: a store hands what it cannot end to its keeper,
        // and a claim that even that misses lapses with its lease.
    }
}

std::shared_ptr<ThreadClaim> LocalClaims::claim(const std::string& thread_id, std::string owner, ThreadClaim::End end) {
    const int process = static_cast<int>(getpid());
    {
        std::lock_guard lock(mutex_);
        if (process_ != process) {
            held_.clear();
            process_ = process;
        }
        if (!held_.insert(thread_id).second) throw ThreadBusy(thread_id);
    }
    return std::make_shared<ThreadClaim>(
        thread_id, std::move(owner), [this, process, end = std::move(end)](const ThreadClaim& claim) {
            // The thread is let go in the process last, whatever the store's end did: a
            // next run here then finds the database's part ended or handed over.
            struct LetGo {
                LocalClaims& claims;
                const std::string& thread_id;
                int process;
                ~LetGo() {
                    // A claim a forked child inherited with its run is its parent's: left alone there.
                    const auto lock = claims.mutex_.lock_unless_refused();
                    if (lock && claims.process_ == process) claims.held_.erase(thread_id);
                }
            } let_go{*this, claim.thread_id(), process};
            if (end) end(claim);
        });
}

}  // namespace tovaline::checkpoint
