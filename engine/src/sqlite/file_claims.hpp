#pragma once
// The claims of a SQLite file (docs/stores.md, "How a claim works"): rows of
// tovaline_thread_claims that every process sharing the file sees. A claim is
// taken inside the write transaction of the run's first operation on its
// thread, checked inside each later save's, and deleted by the final save's;
// a claimant takes a row whose lease ended or whose holder's process is gone,
// and is refused at once, before it asks for the file's write lock, by a live
// claim of another owner. Leases are counted on the boot-time clock (see
// boot_clock.hpp). The claim keeper renews and ends claims on a connection of
// its own, so it never waits behind the store's connection; its lease
// outlasts the longest wait a renewal meets (the file's write lock, up to
// another connection's busy wait), and a run's saves renew its claim as well
// when a renewal is due, in the write transaction they hold anyway.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tovaline/checkpoint/claim_keeper.hpp"
#include "tovaline/checkpoint/thread_claim.hpp"

namespace tovaline::sqlite {

class Database;

class FileClaims {
public:
    // 5 s between renewals + 30 s of waiting for the write lock (the busy wait
    // of the engine's own connections) + 10 s of margin.
    static constexpr std::chrono::seconds kLease{45};

    // What a fenced transaction did to the claim, told to the keeper once it
    // has committed (see committed()).
    struct Fence {
        bool took = false;
        bool ended = false;
        bool renewed = false;
        checkpoint::ClaimKeeper::Clock::time_point renewed_at{};  // when the renewing transaction began
        std::int64_t data_version = -1;  // the connection's, as the transaction saw it
    };

    // Opens the keeper's connection to `path`, a file whose schema is up to date.
    explicit FileClaims(const std::string& path);
    // The keeper lives on while it finishes ends handed to it (ClaimKeeper::retire).
    ~FileClaims();
    FileClaims(const FileClaims&) = delete;
    FileClaims& operator=(const FileClaims&) = delete;

    // In a write transaction on `db` (the store's connection): takes `claim`
    // when it is not taken yet (ThreadBusy when another owner holds the
    // thread), checks it is still its owner's otherwise (claim_lost); with
    // `ends`, deletes its row as well. A claim held in the process only passes.
    Fence fence(Database& db, const checkpoint::ThreadClaim& claim, bool ends);
    // Before the write transaction that takes `claim`, on `db` (the store's
    // connection, whose mutex the caller does not hold): ThreadBusy at once
    // when the claim's row shows another owner's live claim, read without the
    // file's write lock, so another connection holding that lock (a frozen
    // process, a long transaction) does not keep the refusal waiting.
    void refuse_if_held(Database& db, const checkpoint::ThreadClaim& claim);
    // Once the fenced transaction has committed.
    void committed(const checkpoint::ThreadClaim& claim, Fence fence);

    // Ends `claim` (its ThreadClaim::End): deletes its row unless the final
    // save did, without waiting for the write lock; when the file is busy the
    // keeper retries it.
    void end(const checkpoint::ThreadClaim& claim);

private:
    void take(Database& db, const checkpoint::ThreadClaim& claim);
    // Throws ThreadBusy when the claim's row (read in the transaction under
    // way, or in one of its own) holds a claim that `claim` may not take.
    void refuse_unless_free(Database& db, const checkpoint::ThreadClaim& claim);

    // Shared with the keeper's calls, which may outlive the store (see ~FileClaims).
    std::shared_ptr<Database> keeper_db_;
    std::shared_ptr<checkpoint::ClaimKeeper> keeper_;
};

}  // namespace tovaline::sqlite
