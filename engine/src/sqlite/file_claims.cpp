#include "file_claims.hpp"

#include <mutex>
#include <optional>
#include <stdexcept>

#include "claim_holder.hpp"
#include "tovaline/sqlite/database.hpp"

namespace tovaline::sqlite {

namespace {

using checkpoint::ClaimKeeper;
using checkpoint::ThreadClaim;
using std::chrono::milliseconds;

constexpr const char* kWhat = "SqliteCheckpointStore";
constexpr std::int64_t kLeaseMs = milliseconds(FileClaims::kLease).count();

// Leases are kept in the Unix milliseconds of the system clock, which every
// process sharing the file (one machine) reads alike.
std::int64_t unix_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Why another owner's row refuses a claimant, or nothing when it may be taken.
std::optional<checkpoint::ThreadBusy> refusal(const std::string& thread_id, std::int64_t expires_at,
                                              const std::optional<std::string>& holder, std::int64_t now) {
    if (expires_at <= now) return std::nullopt;
    const HolderState state = holder ? holder_state(*holder) : HolderState::unknown;
    if (state == HolderState::gone) return std::nullopt;
    const milliseconds since_renewal(now - (expires_at - kLeaseMs));
    const bool heard = checkpoint::renewed_lately(since_renewal) && state != HolderState::stopped;
    return checkpoint::ThreadBusy(thread_id, heard ? checkpoint::ClaimOwner::running : checkpoint::ClaimOwner::unresponsive,
                                  milliseconds(expires_at - now));
}

// A claim's row, written over whichever is there (kTake) or only over one
// with no live claim of another owner in it (kTakeUnlessHeld).
const std::string kTake =
    "INSERT INTO tovaline_thread_claims (thread_id, owner, expires_at, holder) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT (thread_id) DO UPDATE SET owner = excluded.owner, expires_at = excluded.expires_at, "
    "holder = excluded.holder";
const std::string kTakeUnlessHeld = kTake +
                                    " WHERE tovaline_thread_claims.owner = excluded.owner "
                                    "OR tovaline_thread_claims.expires_at <= ?5";

// Writes `claim`'s row over whichever is there, or with `unless_held` only
// over one that holds no live claim of another owner; whether it was written.
// (Told by the rows changed, not by RETURNING, which costs a temporary table.)
bool write_claim(Database& db, const ThreadClaim& claim, std::int64_t now, bool unless_held) {
    Statement& write = db.prepare(unless_held ? kTakeUnlessHeld : kTake);
    write.bind(1, claim.thread_id()).bind(2, claim.owner()).bind(3, now + kLeaseMs).bind(4, this_process_holder());
    if (unless_held) write.bind(5, now);
    write.run();
    return db.changes() > 0;
}

}  // namespace

FileClaims::FileClaims(const std::string& path)
    : keeper_db_(std::make_unique<Database>(path, kWhat, OpenOptions{FileClaims::kLease})),
      keeper_(
          kLease, [this](const std::vector<ClaimKeeper::Claim>& claims, ClaimKeeper::Clock::time_point until) {
              renew(claims, until);
          },
          [this](const ClaimKeeper::Claim& claim, ClaimKeeper::Clock::time_point until) {
              std::lock_guard lock(keeper_db_->mutex());
              remove(claim.thread_id, claim.owner, until);
          }) {
    // Renewals and ends need not wait for the disk: a claim that a power cut
    // takes has no run left to hold it.
    keeper_db_->wait_for_disk_on_commit(false);
}

FileClaims::~FileClaims() = default;

void FileClaims::take(Database& db, const ThreadClaim& claim) {
    const std::int64_t now = unix_ms();
    // Most takes find no row (the last turn ended its claim), their own, or a
    // lapsed one: the write alone decides those. Only another owner's live
    // row is read and judged (its holder may be gone, or its end handed over).
    if (write_claim(db, claim, now, true)) return;
    Statement& row = db.prepare("SELECT owner, expires_at, holder FROM tovaline_thread_claims WHERE thread_id = ?");
    row.bind(1, claim.thread_id());
    if (row.step()) {
        const std::string owner = row.text(0);
        const std::int64_t expires_at = row.integer(1);
        const std::optional<std::string> holder = row.is_null(2) ? std::nullopt : std::optional(row.text(2));
        row.finish();
        // A claim of this store whose end was handed over is let go at once.
        if (owner != keeper_.handed_over(claim.thread_id())) {
            if (auto busy = refusal(claim.thread_id(), expires_at, holder, now)) throw *busy;
        }
    }
    write_claim(db, claim, now, false);
}

FileClaims::Fence FileClaims::fence(Database& db, const ThreadClaim& claim, bool ends) {
    if (!claim.in_database()) return {};
    // A save of a run its caller gave up on, still under way.
    if (claim.released()) throw checkpoint::claim_lost(claim.thread_id(), kLease);
    Fence fence;
    // Read only where the claim is found held for a later save: the final
    // save ends it, and nothing reads the mark after that.
    if (!ends) fence.data_version = db.data_version();
    if (!claim.taken()) {
        take(db, claim);
        fence.took = true;
        if (!ends) return fence;
    } else if (!ends) {
        // Only another connection's commit can take a claim over (this
        // store's own runs of the thread are refused in the process): when
        // none came since the claim was last found held, it still is.
        if (fence.data_version == claim.held_as_of()) return fence;
        Statement& check = db.prepare("SELECT 1 FROM tovaline_thread_claims WHERE thread_id = ? AND owner = ?");
        check.bind(1, claim.thread_id()).bind(2, claim.owner());
        const bool held = check.step();
        check.finish();
        if (!held) throw checkpoint::claim_lost(claim.thread_id(), kLease);
        return fence;
    }
    db.prepare("DELETE FROM tovaline_thread_claims WHERE thread_id = ? AND owner = ?")
        .bind(1, claim.thread_id())
        .bind(2, claim.owner())
        .run();
    if (db.changes() == 0) throw checkpoint::claim_lost(claim.thread_id(), kLease);
    fence.ended = true;
    return fence;
}

void FileClaims::committed(const ThreadClaim& claim, Fence fence) {
    if (!fence.ended) {
        claim.mark_held_as_of(fence.data_version);
        if (fence.took) keeper_.taken(claim);
        return;
    }
    claim.mark_taken();  // taken and ended at once: nothing to renew
    keeper_.ended(claim);
}

void FileClaims::end(const ThreadClaim& claim) {
    keeper_.end(claim, [&] {
        // Not behind the keeper's renewal, nor another connection's lock: the
        // run returns now, and what is busy is handed over.
        std::unique_lock lock(keeper_db_->mutex(), std::try_to_lock);
        if (!lock) throw std::runtime_error("the claim keeper's connection is busy");
        remove(claim.thread_id(), claim.owner(), ClaimKeeper::Clock::now());
    });
}

void FileClaims::renew(const std::vector<ClaimKeeper::Claim>& claims, ClaimKeeper::Clock::time_point until) {
    std::lock_guard lock(keeper_db_->mutex());
    const Database::LockWaitsUntil bound(*keeper_db_, until);
    Transaction transaction(*keeper_db_, Transaction::Kind::Write);
    const std::int64_t expires_at = unix_ms() + kLeaseMs;
    for (const ClaimKeeper::Claim& claim : claims) {
        keeper_db_->prepare("UPDATE tovaline_thread_claims SET expires_at = ? WHERE thread_id = ? AND owner = ?")
            .bind(1, expires_at)
            .bind(2, claim.thread_id)
            .bind(3, claim.owner)
            .run();
    }
    transaction.commit();
}

void FileClaims::remove(const std::string& thread_id, const std::string& owner, ClaimKeeper::Clock::time_point until) {
    const Database::LockWaitsUntil bound(*keeper_db_, until);
    keeper_db_->prepare("DELETE FROM tovaline_thread_claims WHERE thread_id = ? AND owner = ?")
        .bind(1, thread_id)
        .bind(2, owner)
        .run();
}

}  // namespace tovaline::sqlite
