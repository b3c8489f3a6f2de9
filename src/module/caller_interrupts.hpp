#pragma once
// Ctrl-C and sys.exit() while the engine works for a Python caller.
//
// A KeyboardInterrupt or SystemExit belongs to the caller: whichever Python
// code of a run raised it (a node, tool, provider, stream callback, hook,
// reducer, condition, store), it is never retried or swallowed; it stops the
// run through the run's own stop signal and the caller's call raises it, the
// same exception object. A synchronous call on the interpreter's main thread
// (the only thread Python hands signals to) also hears a signal while it waits
// inside the engine and runs no Python code: its wait probe (core/wait_probe.hpp)
// runs the interpreter's signal handlers every ~100 ms.

#include <pybind11/pybind11.h>

#include <atomic>
#include <exception>
#include <memory>
#include <utility>

#include "module/engine_calls.hpp"
#include "tovaline/core/cancel_token.hpp"
#include "tovaline/core/not_retryable.hpp"

namespace tovaline::pybind {

// A Python exception raised by code the engine called that no retry may
// repeat: the interrupts above, and anything else outside Exception
// (GeneratorExit, asyncio.CancelledError). It reaches the caller as itself.
class PythonNotRetryable final : public pybind11::error_already_set, public core::NotRetryable {
public:
    explicit PythonNotRetryable(const pybind11::error_already_set& raised) : pybind11::error_already_set(raised) {}
};

// For `raised`, an exception of Python code the engine called (in its handler,
// or in one for a later failure), with the interpreter lock held: a KeyboardInterrupt or SystemExit is kept by
// the engine call whose run the calling thread works for, that call's run is
// stopped, and it is thrown on as PythonNotRetryable; another exception
// outside Exception is thrown on as PythonNotRetryable; any other unchanged.
[[noreturn]] void rethrow_python_failure(pybind11::error_already_set& raised);

// Runs python(), which calls Python code for the engine with the interpreter
// lock held, and passes its failures on through rethrow_python_failure.
template <class Python>
decltype(auto) calling_python(Python&& python) {
    try {
        return std::forward<Python>(python)();
    } catch (pybind11::error_already_set& raised) {
        rethrow_python_failure(raised);
    }
}

// One engine call that the caller's interrupt ends. Made and destroyed with
// the interpreter lock held, around the call (see call_without_gil).
class InterruptibleCall {
public:
    // `token` is the call's cancel token: the caller's, or one made here when
    // empty; either is cancelled at interpreter exit.
    explicit InterruptibleCall(std::shared_ptr<core::CancelToken>& token);
    // A run whose caller gave no token, under the one lent to it (made for it, as above).
    explicit InterruptibleCall(const LentCallToken& lent);
    ~InterruptibleCall();
    InterruptibleCall(const InterruptibleCall&) = delete;
    InterruptibleCall& operator=(const InterruptibleCall&) = delete;

    // Without the interpreter lock, on the calling thread while it waits in the
    // engine: runs the interpreter's signal handlers, and stops the call if
    // one raised.
    static void probe(void* call) noexcept;

    // With the lock, once the engine call has returned: raises the interrupt
    // the call kept, if any, whatever the call returned or threw (`failure`).
    void raise_kept(const std::exception_ptr& failure);

    // Whether stopping this call stops `run` (the call's run, or one nested in it).
    bool stops(const core::CancelToken& run) const;

    // The token an interrupt cancels while `run` (possibly null) is the current
    // run of the interrupted thread: the run's own token when it belongs to
    // this call, else the call's token if made here. Never the caller's token,
    // which other runs may share; null when there is nothing of this call's to
    // cancel.
    std::shared_ptr<core::CancelToken> stop_for(const std::shared_ptr<core::CancelToken>& run) const;

    // Keeps `raised` (the first interrupt wins). With the lock.
    void keep(const pybind11::object& raised);

    // Set once the call kept an interrupt: its waits need not wait for work
    // that goes on without the caller (core::WaitProbe::given_up).
    const std::atomic<bool>& interrupted() const noexcept { return interrupted_; }

private:
    void enlist();

    std::shared_ptr<core::CancelToken> token_;
    bool owned_;  // token_ was made for this call, or lent to it
    pybind11::object kept_;  // under the interpreter lock
    std::atomic<bool> interrupted_{false};
};

}  // namespace tovaline::pybind
