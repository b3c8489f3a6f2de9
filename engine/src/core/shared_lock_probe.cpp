/*
 * Keeps two process-wide probe functions set by set_shared_lock_probe; each query answers false
 * while its probe is unset and otherwise returns the probe's answer.
 */
#include "tovaline/core/shared_lock_probe.hpp"

#include <atomic>

namespace tovaline::core {

namespace {

std::atomic<SharedLockProbe> shared_lock_probe{nullptr};
std::atomic<SharedLockHolderProbe> shared_lock_holder_probe{nullptr};

}  // namespace

void set_shared_lock_probe(SharedLockProbe probe, SharedLockHolderProbe holder) noexcept {
    shared_lock_probe.store(probe);
    shared_lock_holder_probe.store(holder);
}

bool shared_lock_busy() noexcept {
    // The probes are stored one after the other, so a reader may see one set before the other.
    const SharedLockProbe probe = shared_lock_probe.load(std::memory_order_relaxed);
    return probe != nullptr && probe();
}

bool shared_lock_held_by(const void* handle) noexcept {
    const SharedLockHolderProbe probe = shared_lock_holder_probe.load(std::memory_order_relaxed);
    return probe != nullptr && probe(handle);
}

}  // namespace tovaline::core
