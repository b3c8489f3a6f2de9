#pragma once
// How long a PostgreSQL store's claim on a thread lives unless renewed: the
// longest an owner that is alive but cannot be heard (frozen, cut off) holds
// its thread. A session idle inside a transaction for as long is ended by the
// server, so such an owner's open save holds the thread's lock no longer than
// its claim (docs/stores.md, "How a claim works").

#include <chrono>

namespace tovaline::postgres {

inline constexpr std::chrono::seconds kClaimLease{15};

}  // namespace tovaline::postgres
