#pragma once
// The lock of an engine object that a forked child may inherit.
//
// The child of a fork() has only the thread that forked. A lock another thread
// of the parent held at that instant stays held in the child for good, and what
// it guarded may be half changed. Each ForkSafeMutex is looked at in the child,
// by the fork hook, before any other thread exists there:
//  - one that no thread held at the fork works on: what it guards is whole
//    (a shared lock held only by readers counts as free);
//  - one a writer held at the fork is made afresh but refuses to be taken:
//    std::runtime_error naming its object, which the child cannot use;
//  - one of an object bound to its process (a database connection, which the
//    parent goes on using) refuses in the child whether it was held or not.
// Objects made in the child work as usual. A destructor or other cleanup takes
// the lock with lock_unless_refused(): it leaves a refused object alone
// quietly, since a refusal thrown from a destructor ends the process.

#include <mutex>
#include <new>
#include <shared_mutex>
#include <type_traits>

namespace tovaline::core {

enum class InForkedChild {
    keep_unless_held,  // usable unless a writer held the lock at the fork
    refuse,            // never usable in the child: the object belongs to its parent
};

namespace detail {

// An entry of the process's list of fork-safe locks, which the fork hook walks
// in the child.
class ForkWatched {
public:
    ForkWatched(const ForkWatched&) = delete;
    ForkWatched& operator=(const ForkWatched&) = delete;

protected:
    ForkWatched() = default;
    ~ForkWatched() = default;

    // Enters and leaves the list: from the constructor and destructor of the
    // final class, so the hook never meets an entry half made or half gone.
    void watch() noexcept;
    void unwatch() noexcept;

    // In the child of a fork(), while it has one thread.
    virtual void after_fork_in_child() noexcept = 0;

    // The error a lock that refuses throws.
    [[noreturn]] static void refuse(const char* owner);

private:
    friend struct ForkWatchList;
    ForkWatched* previous_ = nullptr;
    ForkWatched* next_ = nullptr;
};

}  // namespace detail

// A drop-in for std::mutex or std::shared_mutex (`Mutex`); `owner` names the
// object in the error (a string literal: it is kept).
template <class Mutex>
class ForkSafeMutex final : private detail::ForkWatched {
public:
    explicit ForkSafeMutex(const char* owner, InForkedChild policy = InForkedChild::keep_unless_held) noexcept
        : owner_(owner), policy_(policy) {
        watch();
    }
    ~ForkSafeMutex() { unwatch(); }

    void lock() {
        if (refused_) refuse(owner_);
        mutex_.lock();
    }
    bool try_lock() {
        if (refused_) refuse(owner_);
        return mutex_.try_lock();
    }
    void unlock() { mutex_.unlock(); }

    void lock_shared()
        requires std::is_same_v<Mutex, std::shared_mutex>
    {
        if (refused_) refuse(owner_);
        mutex_.lock_shared();
    }
    bool try_lock_shared()
        requires std::is_same_v<Mutex, std::shared_mutex>
    {
        if (refused_) refuse(owner_);
        return mutex_.try_lock_shared();
    }
    void unlock_shared()
        requires std::is_same_v<Mutex, std::shared_mutex>
    {
        mutex_.unlock_shared();
    }

    // For a destructor or other cleanup: the lock, or, where it refuses, no lock
    // at all (the caller then leaves its object alone); never the refusal.
    [[nodiscard]] std::unique_lock<ForkSafeMutex> lock_unless_refused() noexcept {
        if (refused_) return {};
        return std::unique_lock(*this);
    }

    // True in a child of a fork() for a lock made before it: its object must not
    // release what it shares with the parent (a connection's socket or file).
    bool inherited() const noexcept { return inherited_; }

private:
    void after_fork_in_child() noexcept override {
        inherited_ = true;
        if (policy_ == InForkedChild::keep_unless_held && free_at_fork()) return;
        refused_ = true;
        new (&mutex_) Mutex;  // whoever held it stayed in the parent
    }

    bool free_at_fork() noexcept {
        if (mutex_.try_lock()) {
            mutex_.unlock();
            return true;
        }
        if constexpr (std::is_same_v<Mutex, std::shared_mutex>) {
            // Readers only: what they read is whole, and they stayed in the parent.
            if (mutex_.try_lock_shared()) {
                new (&mutex_) Mutex;
                return true;
            }
        }
        return false;
    }

    Mutex mutex_;
    const char* owner_;
    InForkedChild policy_;
    // Both set in the child before any other thread exists there.
    bool inherited_ = false;
    bool refused_ = false;
};

}  // namespace tovaline::core
