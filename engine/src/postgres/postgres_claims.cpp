/*
 * Supplies the SQL text for taking, renewing and ending per-thread claims, and turns the single
 * row returned by the take query into either a plain return or a ThreadBusy exception carrying a
 * retry hint.
 */
#include "postgres_claims.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "tovaline/checkpoint/thread_claim.hpp"

namespace tovaline::postgres {

std::string_view take_claim_sql() {
    return "SELECT taken, lease_left_ms, since_renewal_ms FROM tovaline_take_claim($1, $2, $3::interval, $4::integer, $5)";
}

std::string_view renew_claims_sql() {
    // $1 is a JSON array of [thread_id, owner] pairs, so one statement renews a whole batch; pairs
    // whose owner no longer matches update nothing.
    return R"sql(
UPDATE tovaline_thread_claims c
   SET expires_at = clock_timestamp() + $2::interval, renewed_at = clock_timestamp(),
       incarnation = (SELECT tovaline_incarnation())
  FROM json_array_elements($1::json) AS a(claim)
 WHERE tovaline_key(c.thread_id) = tovaline_key(a.claim ->> 0) AND c.owner = a.claim ->> 1
)sql";
}

std::string_view end_claim_sql() {
    return "DELETE FROM tovaline_thread_claims WHERE tovaline_key(thread_id) = tovaline_key($1) AND owner = $2";
}

void check_taken(const Result& taken, const std::string& thread_id) {
    // Success is read from column 0 as the Postgres boolean text form "t".
    if (taken.text(0, 0) == "t") return;
    // The refusing row ended meanwhile: its turn was alive a moment ago.
    if (taken.is_null(0, 1)) throw checkpoint::ThreadBusy(thread_id);
    // Negative durations clamp to zero, so a lease_left_ms of -40 gives a retry_after of 0 ms.
    const std::chrono::milliseconds retry_after(std::max<std::int64_t>(taken.integer(0, 1), 0));
    const std::chrono::milliseconds since_renewal(std::max<std::int64_t>(taken.integer(0, 2), 0));
    throw checkpoint::ThreadBusy(thread_id,
                                 checkpoint::renewed_lately(since_renewal) ? checkpoint::ClaimOwner::running
                                                                           : checkpoint::ClaimOwner::unresponsive,
                                 retry_after);
}

}  // namespace tovaline::postgres
