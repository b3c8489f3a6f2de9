#pragma once
// The key of the session lock a PostgreSQL store holds on every connection of
// its own (docs/stores.md, "Seeing that an owner died"): a random positive
// 32-bit integer, its own among the stores on the database, and its own in
// each process: a forked child's store makes a new one before its first
// connection, or the child's sessions would hide its parent's death.

#include <deque>
#include <mutex>
#include <string>

#include "tovaline/core/fork_safe_mutex.hpp"

namespace tovaline::postgres {

class SessionKey {
public:
    SessionKey();

    // This process's key, as text that stays valid as long as the SessionKey.
    const std::string& current() const;

private:
    mutable core::ForkSafeMutex<std::mutex> mutex_{"a PostgreSQL store's session key"};
    mutable int process_;
    mutable std::deque<std::string> keys_;  // the last is process_'s; statements may still refer to the others
};

}  // namespace tovaline::postgres
