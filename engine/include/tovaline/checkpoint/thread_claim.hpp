#pragma once
// One turn of a thread at a time: a run claims its thread in its checkpoint
// store before it loads anything and ends the claim after its last save (see
// docs/stores.md, "Serving one thread from several processes"). Every store
// refuses a second claim of a thread within the process; the durable stores
// also keep claims in their database, with a lease their heartbeat renews.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "tovaline/core/fork_safe_mutex.hpp"

namespace tovaline::checkpoint {

// How long a claim kept in a database lasts unless renewed: the longest a turn
// whose process died holds its thread.
inline constexpr std::chrono::seconds kClaimLease{15};
// How often the live claims of a store are renewed: a lease survives two
// renewals that fail or come late.
inline constexpr std::chrono::seconds kClaimRenewal{5};

// A run (or an edit of the state) refused because another run holds the thread.
class ThreadBusy : public std::runtime_error {
public:
    explicit ThreadBusy(const std::string& thread_id);
    const std::string& thread_id() const noexcept { return thread_id_; }

private:
    std::string thread_id_;
};

// The failure of a save whose run no longer holds its claim.
std::runtime_error claim_lost(const std::string& thread_id);

// One run's hold on one thread of one store. It ends when released or
// destroyed; it must not outlive the store that gave it (whoever holds a
// claim holds the store).
class ThreadClaim {
public:
    // `owner`: the claim's token in the store's database ("" for one held in
    // the process only); `end`: what ends it, called once.
    ThreadClaim(std::string thread_id, std::string owner, std::function<void()> end)
        : thread_id_(std::move(thread_id)), owner_(std::move(owner)), end_(std::move(end)) {}
    ~ThreadClaim() { release(); }
    ThreadClaim(const ThreadClaim&) = delete;
    ThreadClaim& operator=(const ThreadClaim&) = delete;

    const std::string& thread_id() const noexcept { return thread_id_; }
    const std::string& owner() const noexcept { return owner_; }

    // Ends the claim; later calls do nothing. Never throws: a claim whose row
    // cannot be deleted (the database is away) lapses when its lease ends.
    void release() noexcept;

private:
    std::string thread_id_;
    std::string owner_;
    std::function<void()> end_;
};

// The threads claimed through one store object in this process. The child
// of a fork() starts with none: the runs that held its parent's are not there.
class LocalClaims {
public:
    // Holds `thread_id` until the claim ends; ThreadBusy while it is held.
    std::shared_ptr<ThreadClaim> claim(const std::string& thread_id);

private:
    core::ForkSafeMutex<std::mutex> mutex_{"a checkpoint store's claims"};
    std::unordered_set<std::string> held_;
    int process_ = 0;  // whose claims held_ are
};

}  // namespace tovaline::checkpoint
