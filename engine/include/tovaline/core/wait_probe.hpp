#pragma once
// A check that a thread waiting inside the engine runs now and then while it
// waits. A synchronous run blocks its caller's thread until the run ends; the
// caller may still have to hear about something that only it can notice (the
// binding's caller hears Ctrl-C only on the interpreter's main thread, and only
// while that thread looks). The caller installs a probe for the length of its
// call; the probe decides what it has heard and stops the call through the
// call's own stop signal (its cancel token), which wakes the waits as usual.
//
// Contract:
//  - A probe belongs to one plain thread (never a run on a fiber) and is run
//    only on it, at least every kWaitProbeInterval while that thread waits,
//    with no engine lock held. One wait is the exception: a SQLite store
//    waiting for a lock another connection (another process) holds keeps its
//    own connection meanwhile, as SQLite calls it mid-statement, and runs the
//    probe there; a probe that runs the interpreter's signal handlers then
//    finds that store busy should a handler use it.
//  - A probe must not throw.
//  - A thread without a probe waits exactly as it would without this file: one
//    load of a thread-local pointer, no timed wake-up.
//  - Once the caller has given up on its call (the probe heard what ends it),
//    a wait for work that runs on other threads and goes on without the caller
//    (a step's tasks on helper threads) may stop waiting, provided that work
//    owns or shares everything it reads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tovaline/core/blocking_region.hpp"

namespace tovaline::core {

// How long a probed wait goes without running its thread's probe.
inline constexpr std::chrono::milliseconds kWaitProbeInterval{100};

class WaitProbe {
public:
    using Check = void (*)(void* context) noexcept;

    // Makes check(context) the calling thread's probe until destruction, which
    // restores the one before (engine calls nest). `given_up`, when given, is
    // set once the caller gives up on its call; it outlives the probe.
    WaitProbe(Check check, void* context, const std::atomic<bool>* given_up = nullptr) noexcept;
    ~WaitProbe();
    WaitProbe(const WaitProbe&) = delete;
    WaitProbe& operator=(const WaitProbe&) = delete;

    // The calling thread's probe; null when it has none.
    static const WaitProbe* current() noexcept;

    // Runs the probe.
    void run() const noexcept { check_(context_); }

    // Whether the caller has given up on its call.
    bool given_up() const noexcept { return given_up_ != nullptr && given_up_->load(std::memory_order_acquire); }

private:
    Check check_;
    void* context_;
    const std::atomic<bool>* given_up_;
    const WaitProbe* previous_;
};

// One wait of an event loop (an asio I/O context): `run_one()` on a thread
// without a probe; on one with a probe, `run_one_for(kWaitProbeInterval)`,
// and the probe when the interval passed with nothing run.
template <class Context>
void run_one_probed(Context& context) {
    const WaitProbe* probe = WaitProbe::current();
    if (probe == nullptr) {
        context.run_one();
        return;
    }
    if (context.run_one_for(kWaitProbeInterval) == 0) probe->run();
}

}  // namespace tovaline::core
