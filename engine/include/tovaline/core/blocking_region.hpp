#pragma once
// Code that blocks its thread says so, for as long as it blocks, so that a
// pool can tell a thread that waits from one that works: the run pool
// (paced_pool.hpp) adds a thread beside one that blocks, never beside one that
// computes, however long it computes and however loaded the machine is.
//
// Two kinds of region declare it:
//  - BlockingRegion: code that blocks outright, such as a wait of a run that
//    cannot switch (a pinned fiber), a store's wait for a lock or for its
//    server, an engine call made from Python without the interpreter lock;
//  - SharedLockRegion: code that runs under the lock every thread of the
//    process shares (Python code under the interpreter lock) and that releases
//    it around each of its own blocking calls (a sleep, a socket, a lock): the
//    thread blocks while it does not hold the lock. Whether it holds it is the
//    lock owner's to say (shared_lock_probe.hpp).
// The innermost region entered on a thread says what the thread does: Python
// code that an engine call made without the interpreter lock runs again
// computes while it runs.
//
// A region pins the running fiber (fiber.hpp): a wait inside it blocks the
// thread it marked instead of switching to another run.

#include <atomic>

#include "tovaline/core/fiber.hpp"

namespace tovaline::core {

// What one thread does, as far as a pool that owns it needs to know. Lives as
// long as its thread; read from any thread without a lock.
class ThreadActivity {
public:
    enum class Doing { works, blocks, shared_lock_code };

    // The calling thread's.
    static ThreadActivity& of_this_thread() noexcept;

    // What the thread does now, a hint that may change at once. For
    // shared_lock_code, `handle` is the innermost SharedLockRegion's.
    Doing doing(const void*& handle) const noexcept;

private:
    friend class ActivityRegion;

    // Enters a region marked `mark`; returns the mark it replaces.
    const void* enter(const void* mark) noexcept { return innermost_.exchange(mark, std::memory_order_relaxed); }
    void leave(const void* outer) noexcept { innermost_.store(outer, std::memory_order_relaxed); }

    // Null while no region is entered, kBlocks inside a BlockingRegion, else a
    // SharedLockRegion's handle.
    std::atomic<const void*> innermost_{nullptr};
};

// A region of either kind: marks the calling thread for its length.
class ActivityRegion {
public:
    ActivityRegion(const ActivityRegion&) = delete;
    ActivityRegion& operator=(const ActivityRegion&) = delete;

protected:
    explicit ActivityRegion(const void* mark) noexcept;
    ~ActivityRegion();

private:
    FiberPin pin_;
    ThreadActivity& thread_;
    const void* outer_;
};

class BlockingRegion : public ActivityRegion {
public:
    BlockingRegion() noexcept;
};

class SharedLockRegion : public ActivityRegion {
public:
    // `handle` names the thread to the lock's owner (Python: its thread state).
    explicit SharedLockRegion(const void* handle) noexcept : ActivityRegion(handle) {}
};

}  // namespace tovaline::core
