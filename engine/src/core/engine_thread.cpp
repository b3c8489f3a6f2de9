#include "tovaline/core/engine_thread.hpp"

#include <pthread.h>

namespace tovaline::core {

namespace {

// What a thread raises for its own faults: blocked, the fault would be fatal
// without its handler (a sanitizer's report, the interpreter's faulthandler).
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT};

sigset_t outside_signals() noexcept {
    sigset_t set;
    sigfillset(&set);
    for (const int fault : kFaultSignals) sigdelset(&set, fault);
    return set;
}

}  // namespace

OutsideSignalsBlocked::OutsideSignalsBlocked() noexcept {
    static const sigset_t outside = outside_signals();
    pthread_sigmask(SIG_BLOCK, &outside, &before_);
}

OutsideSignalsBlocked::~OutsideSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

}  // namespace tovaline::core
