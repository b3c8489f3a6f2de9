#include "tovaline/core/fork_safe_mutex.hpp"

#include <stdexcept>
#include <string>

#include <pthread.h>

namespace tovaline::core::detail {

// Every live ForkSafeMutex, in a list that costs no allocation. Its mutex is
// taken by the fork hook before the fork, so the child finds the list whole;
// nothing else is done while it is held.
struct ForkWatchList {
    static void prepare() noexcept { mutex.lock(); }
    static void in_parent() noexcept { mutex.unlock(); }
    static void in_child() noexcept {
        // The child's one thread is the one that forked, which holds it: it lets
        // it go once the list is seen to (as the parent does), so that a lock
        // checker sees it released rather than a mutex made anew under a holder.
        for (ForkWatched* entry = head; entry != nullptr; entry = entry->next_) entry->after_fork_in_child();
        mutex.unlock();
    }

    static void add(ForkWatched* entry) noexcept {
        std::lock_guard lock(mutex);
        entry->next_ = head;
        if (head != nullptr) head->previous_ = entry;
        head = entry;
    }

    static void remove(ForkWatched* entry) noexcept {
        std::lock_guard lock(mutex);
        if (entry->previous_ != nullptr) entry->previous_->next_ = entry->next_;
        else head = entry->next_;
        if (entry->next_ != nullptr) entry->next_->previous_ = entry->previous_;
    }

    // One list, and one hook, for the whole process: this library is linked
    // into more than one extension module (the test module too), and each of
    // these inline members is then one object in the process (a GNU unique
    // symbol). A hook registered by each copy would take the one mutex twice.
    static inline std::mutex mutex;
    static inline ForkWatched* head = nullptr;
    // At load, while the process has one thread: the hook is in place before any lock exists.
    static inline const int hook_registered = pthread_atfork(prepare, in_parent, in_child);
};

void ForkWatched::watch() noexcept { ForkWatchList::add(this); }

void ForkWatched::unwatch() noexcept { ForkWatchList::remove(this); }

void ForkWatched::refuse(const char* owner) {
    throw std::runtime_error(std::string(owner) +
                             ": made by the parent of this forked process, which cannot use it (another thread of "
                             "the parent was using it at the fork, or it holds a connection the parent keeps "
                             "using): make a new one in the child");
}

}  // namespace tovaline::core::detail
