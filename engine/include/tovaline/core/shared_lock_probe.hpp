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
//    time it is used, and callers only ever use it to delay adding a thread,
//    never to decide whether work runs at all.

namespace tovaline::core {

using SharedLockProbe = bool (*)() noexcept;

// Sets (or, with nullptr, clears) the process's probe.
void set_shared_lock_probe(SharedLockProbe probe) noexcept;

// True when a probe is set and reports someone waiting for the shared lock.
bool shared_lock_busy() noexcept;

}  // namespace tovaline::core
