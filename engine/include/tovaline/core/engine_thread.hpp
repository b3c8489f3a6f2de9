#pragma once
// Starting a thread of the engine's own.
//
// A signal sent to the process (Ctrl-C's SIGINT, SIGTERM) goes to any one of
// its threads that does not block it. The host decides what it means: the
// interpreter runs its handlers on its main thread, and a wait of that thread
// ends early (to run them) only when the signal lands there. Landing on an
// engine thread instead, the signal is noted but the main thread sleeps on,
// perhaps for as long as the Python code it waits in (a node's sleep) takes.
// So the engine's threads block the signals that come from outside, leaving
// them to the host's threads, and keep only those a thread raises for its own
// faults (SIGSEGV and the like), which cannot go elsewhere.

#include <signal.h>

#include <thread>
#include <utility>

namespace tovaline::core {

// Blocks the signals that come from outside in the calling thread until
// destruction; a thread started meanwhile inherits that.
class OutsideSignalsBlocked {
public:
    OutsideSignalsBlocked() noexcept;
    ~OutsideSignalsBlocked();
    OutsideSignalsBlocked(const OutsideSignalsBlocked&) = delete;
    OutsideSignalsBlocked& operator=(const OutsideSignalsBlocked&) = delete;

private:
    sigset_t before_;
};

// std::thread(function), on a thread that leaves outside signals to the host's threads.
template <class Function>
std::thread start_engine_thread(Function&& function) {
    const OutsideSignalsBlocked blocked;
    return std::thread(std::forward<Function>(function));
}

}  // namespace tovaline::core
