#include "file_claims.hpp"

#include <mutex>
#include <optional>
#include <stdexcept>

#include "boot_clock.hpp"
#include "claim_holder.hpp"
#include "tovaline/sqlite/database.hpp"

namespace tovaline::sqlite {

namespace {

using checkpoint::ClaimKeeper;
using checkpoint::ThreadClaim;
using std::chrono::milliseconds;

constexpr const char* kWhat = "SqliteCheckpointStore";
constexpr std::int64_t kLeaseMs = milliseconds(FileClaims::kLease).count();
// How often the keeper looks at a write lock it waits for: more often than
// another program's writer, committing and beginning again in a loop, leaves
// the lock free between its transactions (tens of microseconds), so a stream
// of short writers cannot keep a renewal out for a lease. It looks this often
// only while a renewal or an end waits, at most once per renewal period.
constexpr std::chrono::microseconds kKeeperLockPause{20};

// The moment a lease is written or judged, on both clocks a row keeps.
struct LeaseNow {
    std::string boot;  // "" when unknown: the lease then names no boot
    std::int64_t boot_ms;
    std::int64_t wall_ms;
};

LeaseNow lease_now() { return {this_boot(), boot_clock_ms(), wall_clock_ms()}; }

// Binds a lease written `now` to parameters `first` (expires_at: the system
// clock's), `first + 1` (lease_boot) and `first + 2` (lease_ends: the boot-time clock's).
void bind_lease(Statement& statement, int first, const LeaseNow& now) {
    statement.bind(first, now.wall_ms + kLeaseMs);
    if (now.boot.empty()) {
        statement.bind_null(first + 1).bind_null(first + 2);
    } else {
        statement.bind(first + 1, now.boot).bind(first + 2, now.boot_ms + kLeaseMs);
    }
}

struct ClaimRow {
    std::string owner;
    std::int64_t expires_at;
    std::optional<std::string> lease_boot;
    std::optional<std::int64_t> lease_ends;
    std::optional<std::string> holder;

    // What is left of the lease, by the boot-time clock when the row was
    // written in this boot; otherwise by the system clock, the one reading
    // that compares across boots (a row of another boot, whose owner the
    // reboot ended on this machine, or of an older engine).
    milliseconds lease_left(const LeaseNow& now) const {
        if (lease_boot && lease_ends && !now.boot.empty() && *lease_boot == now.boot) {
            return milliseconds(*lease_ends - now.boot_ms);
        }
        return milliseconds(expires_at - now.wall_ms);
    }
};

std::optional<ClaimRow> read_claim(Database& db, const std::string& thread_id) {
    Statement& row = db.prepare(
        "SELECT owner, expires_at, lease_boot, lease_ends, holder FROM tovaline_thread_claims WHERE thread_id = ?");
    row.bind(1, thread_id);
    if (!row.step()) return std::nullopt;
    ClaimRow found{row.text(0), row.integer(1),
                   row.is_null(2) ? std::nullopt : std::optional(row.text(2)),
                   row.is_null(3) ? std::nullopt : std::optional(row.integer(3)),
                   row.is_null(4) ? std::nullopt : std::optional(row.text(4))};
    row.finish();
    return found;
}

// Why another owner's row refuses a claimant, or nothing when it may be taken:
// its lease ended, or its holder is proved gone.
std::optional<checkpoint::ThreadBusy> refusal(const std::string& thread_id, const ClaimRow& row, const LeaseNow& now) {
    const milliseconds left = row.lease_left(now);
    if (left <= milliseconds::zero()) return std::nullopt;
    const HolderState state = row.holder ? holder_state(*row.holder) : HolderState::unknown;
    if (state == HolderState::gone) return std::nullopt;
    const milliseconds since_renewal = FileClaims::kLease - left;
    const bool heard = checkpoint::renewed_lately(since_renewal) && state != HolderState::stopped;
    return checkpoint::ThreadBusy(thread_id, heard ? checkpoint::ClaimOwner::running : checkpoint::ClaimOwner::unresponsive,
                                  left);
}

// A claim's row, written over whichever is there (kTake) or only over one
// with no live claim of another owner in it (kTakeUnlessHeld: its lease
// judged as ClaimRow::lease_left judges it).
const std::string kTake =
    "INSERT INTO tovaline_thread_claims (thread_id, owner, holder, expires_at, lease_boot, lease_ends) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
    "ON CONFLICT (thread_id) DO UPDATE SET owner = excluded.owner, holder = excluded.holder, "
    "expires_at = excluded.expires_at, lease_boot = excluded.lease_boot, lease_ends = excluded.lease_ends";
const std::string kTakeUnlessHeld = kTake +
                                    " WHERE tovaline_thread_claims.owner = excluded.owner "
                                    "OR (tovaline_thread_claims.lease_boot = ?7 "
                                    "AND tovaline_thread_claims.lease_ends <= ?8) "
                                    "OR (tovaline_thread_claims.lease_boot IS NOT ?7 "
                                    "AND tovaline_thread_claims.expires_at <= ?9)";

// Writes `claim`'s row over whichever is there, or with `unless_held` only
// over one that holds no live claim of another owner; whether it was written.
// (Told by the rows changed, not by RETURNING, which costs a temporary table.)
bool write_claim(Database& db, const ThreadClaim& claim, const LeaseNow& now, bool unless_held) {
    Statement& write = db.prepare(unless_held ? kTakeUnlessHeld : kTake);
    write.bind(1, claim.thread_id()).bind(2, claim.owner()).bind(3, this_process_holder());
    bind_lease(write, 4, now);
    // A boot of "" matches no row's: a lease that names no boot is NULL's.
    if (unless_held) write.bind(7, now.boot).bind(8, now.boot_ms).bind(9, now.wall_ms);
    write.run();
    return db.changes() > 0;
}

// Renews the lease of the claim of `thread_id` by `owner`; whether it was
// still that owner's to renew.
bool renew_claim(Database& db, const std::string& thread_id, const std::string& owner, const LeaseNow& now) {
    Statement& renew = db.prepare(
        "UPDATE tovaline_thread_claims SET expires_at = ?1, lease_boot = ?2, lease_ends = ?3 "
        "WHERE thread_id = ?4 AND owner = ?5");
    bind_lease(renew, 1, now);
    renew.bind(4, thread_id).bind(5, owner).run();
    return db.changes() > 0;
}

void renew_all(Database& db, const std::vector<ClaimKeeper::Claim>& claims, ClaimKeeper::Clock::time_point until) {
    std::lock_guard lock(db.mutex());
    const Database::LockWaitsUntil bound(db, until);
    Transaction transaction(db, Transaction::Kind::Write);
    const LeaseNow now = lease_now();
    for (const ClaimKeeper::Claim& claim : claims) renew_claim(db, claim.thread_id, claim.owner, now);
    transaction.commit();
}

// With the connection's mutex held.
void remove(Database& db, const std::string& thread_id, const std::string& owner, ClaimKeeper::Clock::time_point until) {
    const Database::LockWaitsUntil bound(db, until);
    db.prepare("DELETE FROM tovaline_thread_claims WHERE thread_id = ? AND owner = ?")
        .bind(1, thread_id)
        .bind(2, owner)
        .run();
}

}  // namespace

FileClaims::FileClaims(const std::string& path)
    : keeper_db_(std::make_shared<Database>(path, kWhat, OpenOptions{FileClaims::kLease, kKeeperLockPause})) {
    // Renewals and ends need not wait for the disk: a claim that a power cut
    // takes has no run left to hold it.
    keeper_db_->wait_for_disk_on_commit(false);
    keeper_ = std::make_shared<ClaimKeeper>(
        kLease,
        [db = keeper_db_](const std::vector<ClaimKeeper::Claim>& claims, ClaimKeeper::Clock::time_point until) {
            renew_all(*db, claims, until);
        },
        [db = keeper_db_](const ClaimKeeper::Claim& claim, ClaimKeeper::Clock::time_point until) {
            std::lock_guard lock(db->mutex());
            remove(*db, claim.thread_id, claim.owner, until);
        });
}

FileClaims::~FileClaims() { ClaimKeeper::retire(std::move(keeper_)); }

void FileClaims::refuse_unless_free(Database& db, const ThreadClaim& claim) {
    const std::optional<ClaimRow> row = read_claim(db, claim.thread_id());
    // A claim of this store whose end was handed over is let go at once.
    if (!row || row->owner == claim.owner() || row->owner == keeper_->handed_over(claim.thread_id())) return;
    if (auto busy = refusal(claim.thread_id(), *row, lease_now())) throw *busy;
}

void FileClaims::refuse_if_held(Database& db, const ThreadClaim& claim) {
    if (!claim.in_database() || claim.taken() || claim.released()) return;
    std::lock_guard lock(db.mutex());
    // Its own read transaction: a write-ahead log's readers need no write lock.
    refuse_unless_free(db, claim);
}

void FileClaims::take(Database& db, const ThreadClaim& claim) {
    const LeaseNow now = lease_now();
    // Most takes find no row (the last turn ended its claim), their own, or a
    // lapsed one: the write alone decides those. Only another owner's live
    // row is read and judged (its holder may be gone, or its end handed over).
    if (write_claim(db, claim, now, true)) return;
    refuse_unless_free(db, claim);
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
        if (keeper_->renewal_due(claim)) {
            // The renewal is the check: it finds the row only while it is the claim's.
            fence.renewed_at = ClaimKeeper::Clock::now();
            if (!renew_claim(db, claim.thread_id(), claim.owner(), lease_now())) {
                throw checkpoint::claim_lost(claim.thread_id(), kLease);
            }
            fence.renewed = true;
            return fence;
        }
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
        if (fence.took) keeper_->taken(claim);
        if (fence.renewed) keeper_->renewed(claim, fence.renewed_at);
        return;
    }
    claim.mark_taken();  // taken and ended at once: nothing to renew
    keeper_->ended(claim);
}

void FileClaims::end(const ThreadClaim& claim) {
    keeper_->end(claim, [&] {
        // Not behind the keeper's renewal, nor another connection's lock: the
        // run returns now, and what is busy is handed over.
        std::unique_lock lock(keeper_db_->mutex(), std::try_to_lock);
        if (!lock) throw std::runtime_error("the claim keeper's connection is busy");
        remove(*keeper_db_, claim.thread_id(), claim.owner(), ClaimKeeper::Clock::now());
    });
}

}  // namespace tovaline::sqlite
