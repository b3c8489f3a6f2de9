#include "postgres_claims.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "postgres_locks.hpp"
#include "tovaline/checkpoint/thread_claim.hpp"

namespace tovaline::postgres {

std::string_view take_claim_sql() {
    static const std::string sql = std::string(R"sql(
WITH attempt AS MATERIALIZED (SELECT )sql") + kTryLockThread + R"sql( AS free),
taken AS (
    INSERT INTO tovaline_thread_claims AS c (thread_id, owner, expires_at, renewed_at, holder)
    SELECT $1, $2, clock_timestamp() + $3::interval, clock_timestamp(), $4::integer FROM attempt WHERE free
    ON CONFLICT (tovaline_key(thread_id)) DO UPDATE
       SET owner = EXCLUDED.owner, holder = EXCLUDED.holder,
           expires_at = clock_timestamp() + $3::interval, renewed_at = clock_timestamp()
     WHERE c.owner = EXCLUDED.owner OR c.owner = $5 OR c.expires_at <= clock_timestamp()
        OR (c.holder IS NOT NULL AND c.renewed_at > pg_postmaster_start_time() AND NOT )sql" +
                                   kHolderAlive + R"sql()
    RETURNING 1)
SELECT EXISTS (SELECT 1 FROM taken),
       (extract(epoch FROM c.expires_at - clock_timestamp()) * 1000)::bigint,
       (extract(epoch FROM clock_timestamp() - c.renewed_at) * 1000)::bigint
  FROM attempt LEFT JOIN tovaline_thread_claims c ON tovaline_key(c.thread_id) = tovaline_key($1)
)sql";
    return sql;
}

std::string_view renew_claims_sql() {
    return R"sql(
UPDATE tovaline_thread_claims c SET expires_at = clock_timestamp() + $2::interval, renewed_at = clock_timestamp()
  FROM json_array_elements($1::json) AS a(claim)
 WHERE tovaline_key(c.thread_id) = tovaline_key(a.claim ->> 0) AND c.owner = a.claim ->> 1
)sql";
}

std::string_view end_claim_sql() {
    return "DELETE FROM tovaline_thread_claims WHERE tovaline_key(thread_id) = tovaline_key($1) AND owner = $2";
}

void check_taken(const Result& taken, const std::string& thread_id) {
    if (taken.text(0, 0) == "t") return;
    // No row: a writer of the thread holds its lock, so its turn is alive.
    if (taken.is_null(0, 1)) throw checkpoint::ThreadBusy(thread_id);
    const std::chrono::milliseconds retry_after(std::max<std::int64_t>(taken.integer(0, 1), 0));
    const std::chrono::milliseconds since_renewal(std::max<std::int64_t>(taken.integer(0, 2), 0));
    throw checkpoint::ThreadBusy(thread_id,
                                 checkpoint::renewed_lately(since_renewal) ? checkpoint::ClaimOwner::running
                                                                           : checkpoint::ClaimOwner::unresponsive,
                                 retry_after);
}

}  // namespace tovaline::postgres
