#pragma once
// The advisory locks the store takes. The schema's lock and the store's
// session key are in the two-key form pg_advisory_xact_lock(class, key), a
// thread's lock in the one-key form on a 64-bit key (the schema's
// tovaline_thread_key: hashtextextended with a seed of the engine's own), so
// two thread ids share a lock only when 64-bit digests of them meet. PostgreSQL
// keeps the two forms apart, and an application's own lock on a thread
// (pg_advisory_lock(hashtextextended(thread_id, 0)), say) meets ours only if it
// picks our seed. The class ids and the seed are the engine's own
// (docs/stores.md).

namespace tovaline::postgres {

// "tvls" in ASCII, as a 32-bit integer.
inline constexpr const char* kLockSchema = "SELECT pg_advisory_xact_lock(1953918067, 0)";
// Serialises the writers of one thread (saves, deletes, takeovers): $1 is its id.
inline constexpr const char* kLockThread = "SELECT pg_advisory_xact_lock(tovaline_thread_key($1))";
// A run's writer of thread $1 takes the same lock and checks, under it, the
// claim ($3: its owner, NULL for none) of thread $2 that it writes under (its
// own, or a nested run's parent's), failing with kClaimGone or kClaimTaken.
// With $4 (a retried final save) it yields false, having written nothing, when
// the checkpoint of that id is already stored in thread $1.
inline constexpr const char* kHoldThread = "SELECT tovaline_hold_thread($1, $2, $3, $4)";
inline constexpr const char* kClaimGone = "TVL01";
inline constexpr const char* kClaimTaken = "TVL02";

// "tvlp": the store's own key ($1, a positive 32-bit integer), held shared by
// every session of the store for as long as it lives: the server ends it with
// the store's last session, so a claimant sees the death of its process at once.
inline constexpr const char* kHoldSession = "SELECT pg_advisory_lock_shared(1953918064, $1::integer)";

}  // namespace tovaline::postgres
