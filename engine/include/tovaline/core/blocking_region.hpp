#pragma once
// Code that blocks its thread says so, for as long as it blocks, so that a
// pool can tell a thread that waits from one that works: the run pool
// (paced_pool.hpp) adds a thread beside one that blocks, never beside one that
// computes, however long it computes and however loaded the machine is; and a
// thread of that pool gives its compute slot (compute_slots.hpp) back for as
// long as it blocks, and takes one again before it computes on.
//
// Three kinds of region declare it:
//  - BlockingRegion: code that blocks outright, such as a wait of a run that
//    cannot switch (a pinned fiber), a store's wait for a lock or for its
//    server, a thread's wait for a timer or a cancellation;
//  - SharedLockRegion: code that runs under the lock every thread of the
//    process shares (Python code under the interpreter lock) and that releases
//    it around each of its own blocking calls (a sleep, a socket, a lock): the
//    thread blocks while it does not hold the lock. Whether it holds it is the
//    lock owner's to say (shared_lock_probe.hpp). It takes no compute slot:
//    the shared lock is its bound, one thread at a time;
//  - WorkingRegion: code that computes inside one of the others: an engine
//    call made from Python without the interpreter lock works (a nested run),
//    and its own waits are regions of their own.
// The innermost region entered on a thread says what the thread does.
//
// A region pins the running fiber (fiber.hpp): a wait inside it blocks the
// thread it marked instead of switching to another run.
//
// Where a region that does not work ends, or a WorkingRegion begins, a thread
// of a run pool takes a slot again and may wait for one: it must hold nothing
// there that a thread computing with a slot may take without saying it blocks
// (a plain mutex), or each waits for the other until the slot's longest wait
// ends. A wait under a lock leaves its region with the lock released
// (blocking_wait()). What it may hold is what every waiter for it waits in a
// region of its own for, giving its slot back: a CancellableMutex, a
// connection leased from a store's pool.

#include <atomic>
#include <mutex>

#include "tovaline/core/fiber.hpp"

namespace tovaline::core {

class ComputeSlots;

// What one thread does, as far as a pool that owns it needs to know. Lives as
// long as its thread; read from any thread without a lock.
class ThreadActivity {
public:
    enum class Doing { works, blocks, shared_lock_code };

    // The calling thread's.
    static ThreadActivity& of_this_thread() noexcept;

    // What the thread does now, a hint that may change at once. For
    // shared_lock_code, `handle` is the innermost SharedLockRegion's, and
    // what it names was made before the region was entered: the mark is
    // published with release and read with acquire, so the reader sees it whole.
    Doing doing(const void*& handle) const noexcept;

    // On the thread itself, outside every region: it holds a slot of `slots`
    // from now on (null: no longer), which it gives back while inside a region
    // that does not work, and takes again on leaving it.
    void hold_slot_of(ComputeSlots* slots) noexcept { slots_ = slots; }

private:
    friend class ActivityRegion;

    // Enters a region marked `mark`; returns the mark it replaces.
    const void* enter(const void* mark) noexcept;
    // Leaves the region marked `mark` for the one marked `outer`.
    void leave(const void* mark, const void* outer) noexcept;
    // Between regions that differ in whether they work: gives the slot back,
    // or takes one (waiting where the thread is, see compute_slots.hpp).
    void change_slot(const void* from, const void* to) noexcept;

    // Null while no region is entered, kBlocks inside a BlockingRegion, kWorks
    // inside a WorkingRegion, else a SharedLockRegion's handle.
    std::atomic<const void*> innermost_{nullptr};
    ComputeSlots* slots_ = nullptr;  // only the thread itself touches it
};

// A region of any kind: marks the calling thread for its length.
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
    const void* mark_;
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

class WorkingRegion : public ActivityRegion {
public:
    WorkingRegion() noexcept;
};

// Runs `wait` (a wait on a condition: it is called and returns with `lock`
// held) in a BlockingRegion, and leaves the region with `lock` released, so
// that the slot is taken back holding nothing; then takes `lock` again. A
// thread computing meanwhile may take the lock to wake this one again, or to
// give it more work. `lock` is released however the wait ends, and taken
// again only when it returns.
template <class Wait>
void blocking_wait(std::unique_lock<std::mutex>& lock, Wait&& wait) {
    {
        const BlockingRegion blocking;
        // Destroyed before the region: released before the slot is taken.
        struct Release {
            std::unique_lock<std::mutex>& lock;
            ~Release() {
                if (lock.owns_lock()) lock.unlock();
            }
        } const release{lock};
        wait();
    }
    lock.lock();
}

}  // namespace tovaline::core
