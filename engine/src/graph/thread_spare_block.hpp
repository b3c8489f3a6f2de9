#pragma once
// An allocator whose thread keeps the last block it released, for the next
// object of the same type made on that thread.
//
// A run's loop is one large object (over 2 KiB with what it holds inline):
// too large for the C library's per-thread caches, so making it searched the
// allocator's free lists and releasing it merged the block with its
// neighbours, about 1,000 instructions a run. Made by std::allocate_shared
// with this allocator, a run's loop takes the block the run before it on the
// thread left.
//
// Only memory is kept, never an object: std::allocate_shared gives its block
// back once the object is destroyed and no weak pointer names it either, so a
// handle kept past its run never sees a later run's object. A block goes to
// the thread that releases it (a run given up on may end on a helper thread)
// when that thread keeps none yet, and is freed otherwise; each thread reads
// only its own slot, so nothing is locked. At most one block per thread and
// type, freed when the thread ends.
//
// ThreadSpare, below, keeps an emptied object instead of a block, for the
// room its members allocated (a run's step vectors).

#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace tovaline::graph {

template <class T>
class ThreadSpareAllocator {
public:
    using value_type = T;

    ThreadSpareAllocator() noexcept = default;
    template <class U>
    ThreadSpareAllocator(const ThreadSpareAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n == 1 && !thread_ending_ && kept_.block != nullptr) return static_cast<T*>(std::exchange(kept_.block, nullptr));
        return std::allocator<T>().allocate(n);
    }

    void deallocate(T* block, std::size_t n) noexcept {
        if (n == 1 && !thread_ending_ && kept_.block == nullptr) {
            kept_.block = block;
            return;
        }
        std::allocator<T>().deallocate(block, n);
    }

    template <class U>
    bool operator==(const ThreadSpareAllocator<U>&) const noexcept {
        return true;
    }

private:
    struct Kept {
        void* block = nullptr;
        ~Kept() {
            thread_ending_ = true;
            if (block != nullptr) std::allocator<T>().deallocate(static_cast<T*>(block), 1);
        }
    };

    // Read before kept_ is: an object some other thread-local object of the
    // thread releases as it ends, after kept_ has ended, is freed at once.
    static inline thread_local bool thread_ending_ = false;
    static inline thread_local Kept kept_{};
};

// One object that its thread keeps from one use to the next: storage the
// members of a short-lived object would otherwise allocate anew every time (a
// run's step vectors). What is kept must hold nothing of its last user: the
// caller empties it before keep(). Each thread reads only its own; freed when
// the thread ends.
template <class T>
class ThreadSpare {
    static_assert(std::is_nothrow_move_constructible_v<T>);

public:
    // The object the thread kept, or a new one.
    static T take() {
        if (thread_ending_ || !kept_.value) return T{};
        T taken = std::move(*kept_.value);
        kept_.value.reset();
        return taken;
    }

    // Kept for the thread's next take(), unless it keeps one already or is ending.
    static void keep(T&& value) noexcept {
        if (thread_ending_ || kept_.value) return;
        kept_.value.emplace(std::move(value));
    }

private:
    struct Kept {
        std::optional<T> value;
        ~Kept() { thread_ending_ = true; }  // before `value` is destroyed
    };

    static inline thread_local bool thread_ending_ = false;
    static inline thread_local Kept kept_{};
};

}  // namespace tovaline::graph
