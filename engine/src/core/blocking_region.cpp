#include "tovaline/core/blocking_region.hpp"

#include "tovaline/core/compute_slots.hpp"
#include "tovaline/core/run_cancellation.hpp"

namespace tovaline::core {

namespace {

// The marks of a BlockingRegion and a WorkingRegion: addresses no handle can have.
const char blocks_mark = 0;
const void* const kBlocks = &blocks_mark;
const char works_mark = 0;
const void* const kWorks = &works_mark;

bool works(const void* mark) noexcept { return mark == nullptr || mark == kWorks; }

// Trivially destructible: a pool may read a thread's activity until it has
// left the pool, and the thread's storage outlives that.
thread_local ThreadActivity activity;

}  // namespace

ThreadActivity& ThreadActivity::of_this_thread() noexcept { return activity; }

ThreadActivity::Doing ThreadActivity::doing(const void*& handle) const noexcept {
    handle = innermost_.load(std::memory_order_acquire);
    if (works(handle)) return Doing::works;
    if (handle == kBlocks) return Doing::blocks;
    return Doing::shared_lock_code;
}

// A thread that stops working says so before it gives its slot back, and one
// that starts takes a slot before it says so: while it waits for one, it is
// still seen to block.
const void* ThreadActivity::enter(const void* mark) noexcept {
    if (works(mark)) change_slot(innermost_.load(std::memory_order_relaxed), mark);
    const void* outer = innermost_.exchange(mark, std::memory_order_release);
    if (!works(mark)) change_slot(outer, mark);
    return outer;
}

void ThreadActivity::leave(const void* mark, const void* outer) noexcept {
    if (works(outer)) change_slot(mark, outer);
    innermost_.store(outer, std::memory_order_release);
    if (!works(outer)) change_slot(mark, outer);
}

void ThreadActivity::change_slot(const void* from, const void* to) noexcept {
    if (slots_ == nullptr || works(from) == works(to)) return;
    if (works(to)) {
        slots_->take(RunCancellationScope::current().get());
    } else {
        slots_->give();
    }
}

// The thread is looked up after the pin: a fiber that could switch is pinned
// to the thread it is on now.
ActivityRegion::ActivityRegion(const void* mark) noexcept
    : thread_(ThreadActivity::of_this_thread()), mark_(mark), outer_(thread_.enter(mark)) {}

ActivityRegion::~ActivityRegion() { thread_.leave(mark_, outer_); }

BlockingRegion::BlockingRegion() noexcept : ActivityRegion(kBlocks) {}

WorkingRegion::WorkingRegion() noexcept : ActivityRegion(kWorks) {}

}  // namespace tovaline::core
