#pragma once
// Blocking engine calls made from Python run without the interpreter lock, so
// that the engine's threads can run Python code meanwhile.
//
// The lock is taken back in an ordinary frame, never in a destructor such as
// gil_scoped_release's. A thread that leaves such a call once the interpreter is
// exiting (see engine_calls.hpp) must not take the lock back: the interpreter
// would end the thread by unwinding its stack, and an unwind through a noexcept
// frame terminates the process. Such a thread waits instead, for as long as the
// process lives, holding nothing.

#include <pybind11/pybind11.h>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "module/caller_interrupts.hpp"
#include "module/engine_calls.hpp"
#include "module/thread_parking.hpp"
#include "tovaline/core/blocking_region.hpp"
#include "tovaline/core/run_cancellation.hpp"
#include "tovaline/core/wait_probe.hpp"

namespace tovaline::pybind {

// The identity of the interpreter's main thread, the one that runs its exit.
// Needs the interpreter lock. Set under the lock, not by a static initialiser: the
// lookup runs Python code, which may hand the lock to another thread that would
// then wait on the initialiser's guard while holding the lock.
inline unsigned long main_thread_ident() {
    static unsigned long ident = 0;  // a thread's identity is never 0
    if (ident == 0) {
        ident = pybind11::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    }
    return ident;
}

// Takes the interpreter lock back for the thread whose state `state` is, unless
// the interpreter is finalising and this is not the thread that runs the exit
// (a call that left just before the exit began).
inline void retake_gil(PyThreadState* state, unsigned long main_thread) {
    if (Py_IsFinalizing() && PyThread_get_thread_ident() != main_thread) park_until_process_exit();
    PyEval_RestoreThread(state);
}

// Runs call() without the interpreter lock (which the caller holds) and returns
// what it returns, or rethrows what it throws, with the lock held again.
// RuntimeError without calling once the interpreter is exiting.
// With `interruptible`, the call ends with the caller's interrupt instead (see
// caller_interrupts.hpp); on the interpreter's main thread, its waits in the
// engine listen for signals.
template <class Call>
std::invoke_result_t<Call&> call_without_gil(Call&& call, InterruptibleCall* interruptible = nullptr) {
    using Result = std::invoke_result_t<Call&>;
    std::optional<Result> result;
    const unsigned long main_thread = main_thread_ident();
    enter_engine_call();
    const bool on_main_thread = interruptible != nullptr && PyThread_get_thread_ident() == main_thread;
    PyThreadState* state = PyEval_SaveThread();
    auto body = [&] {
        // The engine call works (a nested run computes here); its waits say
        // they block, each for its own length, so a run pool adds a thread
        // beside this one only while it really waits.
        const core::WorkingRegion working;
        std::optional<core::WaitProbe> probe;
        if (on_main_thread) probe.emplace(&InterruptibleCall::probe, interruptible, &interruptible->interrupted());
        result.emplace(call());
    };
    // A forced unwind goes on: the interpreter ends this thread, which never holds the lock again.
    const std::exception_ptr failure = run_catching_all_but_forced_unwind(body, [] { leave_engine_call(); });
    if (leave_engine_call()) park_until_process_exit();
    retake_gil(state, main_thread);
    if (interruptible != nullptr) interruptible->raise_kept(failure);
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

// A run that the caller's interrupt ends: `token` is the run's cancel token
// (see InterruptibleCall), given to call() in its place; when the caller gave
// none, the one its thread lends (see LentCallToken).
template <class Call>
std::invoke_result_t<Call&> call_interruptibly(std::shared_ptr<core::CancelToken>& token, Call&& call) {
    if (token) {
        InterruptibleCall interruptible(token);
        return call_without_gil(std::forward<Call>(call), &interruptible);
    }
    const LentCallToken lent;
    token = lent.token();
    InterruptibleCall interruptible(lent);
    return call_without_gil(std::forward<Call>(call), &interruptible);
}

// A call Python makes straight to a peer (a model, an MCP or A2A server):
// call(token) gets a cancel token of the call's own, which the caller's
// interrupt cancels (ending the call: its connection is closed), as do `own`
// (a token the caller passed) and the run whose node makes the call, if any.
// The run's token is never cancelled by the call.
template <class Call>
auto call_peer_interruptibly(Call&& call, const std::shared_ptr<core::CancelToken>& own = nullptr) {
    std::shared_ptr<core::CancelToken> token;  // made by the call, so that its interrupt cancels it
    InterruptibleCall interruptible(token);
    if (own) own->link(token);
    if (const std::shared_ptr<core::CancelToken>& run = core::RunCancellationScope::current()) run->link(token);
    return call_without_gil([&] { return call(token); }, &interruptible);
}

}  // namespace tovaline::pybind
