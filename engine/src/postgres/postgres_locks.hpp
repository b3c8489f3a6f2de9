#pragma once
// The advisory locks the store takes, all in the two-key form
// pg_advisory_xact_lock(class, key), whose keys PostgreSQL keeps apart from
// the one-key form: an application's own lock on a thread
// (pg_advisory_lock(hashtextextended(thread_id, 0)), say) never meets one of
// them, whatever the key. The class ids are the engine's own (docs/stores.md).

namespace tovaline::postgres {

// "tvls" and "tvlt" in ASCII, as 32-bit integers.
inline constexpr const char* kLockSchema = "SELECT pg_advisory_xact_lock(1953918067, 0)";
// Serialises the writers of one thread (saves, deletes, takeovers): $1 is its
// id. tovaline_hold_thread (the schema's) takes the same lock and checks the
// writer's claim ($2: its owner, NULL for none) under it, failing with
// kClaimNotHeld.
inline constexpr const char* kLockThread = "SELECT pg_advisory_xact_lock(1953918068, hashtext($1))";
inline constexpr const char* kHoldThread = "SELECT tovaline_hold_thread($1, $2)";
inline constexpr const char* kClaimNotHeld = "TVL01";
// A claimant never waits for a writer: it only tries the lock.
inline constexpr const char* kTryLockThread = "pg_try_advisory_xact_lock(1953918068, hashtext($1))";

// "tvlp": the store's own key ($1, a positive 32-bit integer), held shared by
// every session of the store for as long as it lives: the server ends it with
// the store's last session, so a claimant sees the death of its process at once.
inline constexpr const char* kHoldSession = "SELECT pg_advisory_lock_shared(1953918064, $1::integer)";
// Of a claim row `c`: true while a session holds its holder's key.
inline constexpr const char* kHolderAlive = R"sql(EXISTS (
    SELECT 1 FROM pg_catalog.pg_locks l
     WHERE l.locktype = 'advisory' AND l.classid = 1953918064 AND l.objid = c.holder::oid AND l.objsubid = 2
       AND l.granted))sql";

}  // namespace tovaline::postgres
