/*
 * Hands out a random positive 32-bit key for this process, which becomes the session key of the
 * store's shared session lock, and draws a new one when the process id changes, as in a forked
 * child.
 */
#include "tovaline/postgres/session_key.hpp"

#include <unistd.h>

#include <cstdint>
#include <limits>
#include <random>

namespace tovaline::postgres {
namespace {

std::string new_key() {
    std::random_device entropy;
    // The range 1 to INT32_MAX keeps the key positive.
    return std::to_string(std::uniform_int_distribution<std::int32_t>(1, std::numeric_limits<std::int32_t>::max())(entropy));
}

}  // namespace

SessionKey::SessionKey() : process_(static_cast<int>(::getpid())), keys_{new_key()} {}

const std::string& SessionKey::current() const {
    std::lock_guard lock(mutex_);
    const int self = static_cast<int>(::getpid());
    // After a fork the child sees a different pid and gets its own key; keys handed out earlier
    // remain in keys_.
    if (process_ != self) {
        process_ = self;
        keys_.push_back(new_key());
    }
    return keys_.back();
}

}  // namespace tovaline::postgres
