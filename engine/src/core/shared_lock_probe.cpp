#include "tovaline/core/shared_lock_probe.hpp"

#include <atomic>

namespace tovaline::core {

namespace {

std::atomic<SharedLockProbe> shared_lock_probe{nullptr};

}  // namespace

void set_shared_lock_probe(SharedLockProbe probe) noexcept { shared_lock_probe.store(probe); }

bool shared_lock_busy() noexcept {
    const SharedLockProbe probe = shared_lock_probe.load(std::memory_order_relaxed);
    return probe != nullptr && probe();
}

}  // namespace tovaline::core
