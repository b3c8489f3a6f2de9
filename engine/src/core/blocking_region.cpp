#include "tovaline/core/blocking_region.hpp"

namespace tovaline::core {

namespace {

// The mark of a BlockingRegion: an address no handle can have.
const char blocks_mark = 0;
const void* const kBlocks = &blocks_mark;

// Trivially destructible: a pool may read a thread's activity until it has
// left the pool, and the thread's storage outlives that.
thread_local ThreadActivity activity;

}  // namespace

ThreadActivity& ThreadActivity::of_this_thread() noexcept { return activity; }

ThreadActivity::Doing ThreadActivity::doing(const void*& handle) const noexcept {
    handle = innermost_.load(std::memory_order_relaxed);
    if (handle == nullptr) return Doing::works;
    if (handle == kBlocks) return Doing::blocks;
    return Doing::shared_lock_code;
}

// The thread is looked up after the pin: a fiber that could switch is pinned
// to the thread it is on now.
ActivityRegion::ActivityRegion(const void* mark) noexcept
    : thread_(ThreadActivity::of_this_thread()), outer_(thread_.enter(mark)) {}

ActivityRegion::~ActivityRegion() { thread_.leave(outer_); }

BlockingRegion::BlockingRegion() noexcept : ActivityRegion(kBlocks) {}

}  // namespace tovaline::core
