#pragma once
// Whether work on the engine's threads is waiting for a lock that all of it
// needs: the interpreter lock, for work that runs Python code. A scheduler that
// is about to add a thread beside work that seems stalled asks first: while
// someone waits for that lock, the running work is not stalled on I/O but
// queued for the lock, and a thread added now could not run either.
//
// Contract:
//  - The module that knows the lock sets the probe once, at import, before any
//    engine thread asks; the engine alone has none, and then nobody is busy.
//  - The probe is called on any thread, often (each time a scheduler looks),
//    with engine locks held: it must be lock-free and cheap, must not take the
//    interpreter lock, and must not throw.
//  - Its answer is a hint read without synchronisation: it may be stale by the
//    time it is used, and callers only ever use it to decide when to add a
//    thread, never whether work runs at all.
//
// A second probe, set with the first, says whether the thread a
// SharedLockRegion names (blocking_region.hpp) holds the lock now, on the same
// terms. Code under the lock releases it around its own blocking calls, so a
// thread in such code that does not hold the lock is blocked, or waits to take
// the lock back.

namespace tovaline::core {

using SharedLockProbe = bool (*)() noexcept;
using SharedLockHolderProbe = bool (*)(const void* handle) noexcept;

// Sets (or, with nullptr, clears) the process's probes.
void set_shared_lock_probe(SharedLockProbe probe, SharedLockHolderProbe holder = nullptr) noexcept;

// True when a probe is set and reports someone waiting for the shared lock.
bool shared_lock_busy() noexcept;

// True when a holder probe is set and reports that the thread named `handle` holds the lock.
bool shared_lock_held_by(const void* handle) noexcept;

}  // namespace tovaline::core
