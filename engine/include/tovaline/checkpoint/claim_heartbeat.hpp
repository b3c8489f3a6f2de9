#pragma once
// Keeps a durable store's live claims from lapsing while their runs go on:
// every kClaimRenewal, one call renews all of them (one statement in the
// store). The timer is the runtime's I/O timer and the statement runs on its
// pool of blocking calls, so a renewal never holds up a run or its thread; it
// hears the heartbeat's stop, which its owner's destruction gives. A renewal
// that fails is retried at the next beat: a claim that lapses meanwhile is
// caught by the fencing check of the next save, not here. In the child of a
// fork() every call does nothing: the claims are the parent's.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tovaline::checkpoint {

class ClaimHeartbeat {
public:
    // (thread id, owner token) of every claim to renew.
    using Claims = std::vector<std::pair<std::string, std::string>>;
    using Renew = std::function<void(const Claims&)>;

    explicit ClaimHeartbeat(Renew renew);
    // Stops the beats: a renewal under way hears the stop and is waited for, so
    // `renew` is never called once this returns.
    ~ClaimHeartbeat();
    ClaimHeartbeat(const ClaimHeartbeat&) = delete;
    ClaimHeartbeat& operator=(const ClaimHeartbeat&) = delete;

    // Renews the claim from the next beat on, until dropped. The beats run only
    // while there are claims to renew.
    void add(const std::string& thread_id, const std::string& owner);
    void drop(const std::string& owner);

private:
    struct Beats;
    std::shared_ptr<Beats> beats_;
};

}  // namespace tovaline::checkpoint
