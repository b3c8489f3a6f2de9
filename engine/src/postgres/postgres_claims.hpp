#pragma once
// The statements of a PostgreSQL store's claims (docs/stores.md, "How a claim
// works"): taking one, renewing a store's live ones, ending one. Each lease is
// counted from the moment its row is written, by the server's clock.

#include <optional>
#include <string>
#include <string_view>

#include "tovaline/postgres/connection.hpp"

namespace tovaline::checkpoint {
class ThreadBusy;
}

namespace tovaline::postgres {

// Takes the claim of thread $1 for owner $2 with a lease of $3 (an interval),
// held by the store whose session key is $4; $5 is the owner of a claim of the
// same store whose end was handed over (NULL for none), which it takes as its
// own. It takes a row that is its own, lapsed, or whose holder is gone (no
// session holds its key, in the server incarnation that last renewed it: a
// restart, a crash recovery or a promotion ends every session, so then only
// the lease tells). A writer of the thread holding its lock under a live claim
// refuses it at once; a lock held otherwise is waited for (the schema's
// tovaline_take_claim). One row: (taken, milliseconds until the refusing
// claim's lease ends, milliseconds since it was renewed), the last two NULL
// when there is no row.
std::string_view take_claim_sql();

// Renews the claims $1 ([[thread id, owner]], JSON) for another lease $2, in
// the server's present incarnation.
std::string_view renew_claims_sql();

// Deletes the claim of thread $1 if owner $2 still holds it.
std::string_view end_claim_sql();

// Throws ThreadBusy for `thread_id` unless the result of take_claim_sql says it was taken.
void check_taken(const Result& taken, const std::string& thread_id);

}  // namespace tovaline::postgres
