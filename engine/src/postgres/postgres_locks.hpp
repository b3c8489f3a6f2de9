#pragma once
// The advisory locks the store takes, all in the two-key form
// pg_advisory_xact_lock(class, key), whose keys PostgreSQL keeps apart from
// the one-key form: an application's own lock on a thread
// (pg_advisory_lock(hashtextextended(thread_id, 0)), say) never meets one of
// them, whatever the key. The class ids are the engine's own (docs/stores.md).

namespace tovaline::postgres {

// "tvls" and "tvlt" in ASCII, as 32-bit integers.
inline constexpr const char* kLockSchema = "SELECT pg_advisory_xact_lock(1953918067, 0)";
// Serialises the writers of one thread (saves and deletes): $1 is its id.
inline constexpr const char* kLockThread = "SELECT pg_advisory_xact_lock(1953918068, hashtext($1))";

}  // namespace tovaline::postgres
