#include "module/caller_interrupts.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "module/engine_calls.hpp"
#include "module/errors.hpp"
#include "tovaline/core/run_cancellation.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

namespace {

// The interruptible calls in flight, innermost last: a Python node may make
// one inside another's run. Never destroyed: daemon threads may still leave a
// call during static destruction.
struct InterruptibleCalls {
    std::mutex mutex;
    std::vector<InterruptibleCall*> calls;
};

InterruptibleCalls& interruptible_calls() {
    static InterruptibleCalls* const made = new InterruptibleCalls;
    return *made;
}

bool is_caller_interrupt(const py::error_already_set& raised) {
    return raised.matches(PyExc_KeyboardInterrupt) || raised.matches(PyExc_SystemExit);
}

}  // namespace

// The calls' tokens are read under the registry's lock; a call leaves the list
// with the interpreter lock held, so one found here outlives this handler.
[[noreturn]] void rethrow_python_failure(py::error_already_set& raised) {
    if (raised.matches(PyExc_Exception)) throw raised;  // a copy shares the one Python exception
    if (is_caller_interrupt(raised)) {
        // The run this thread works for: its own thread, a helper thread that
        // took one of its tasks, or its fiber.
        const std::shared_ptr<core::CancelToken>& run = core::RunCancellationScope::current();
        std::shared_ptr<core::CancelToken> stop;
        if (run) {
            InterruptibleCall* owner = nullptr;
            {
                InterruptibleCalls& r = interruptible_calls();
                std::lock_guard lock(r.mutex);
                for (auto call = r.calls.rbegin(); call != r.calls.rend() && owner == nullptr; ++call) {
                    if ((*call)->stops(*run)) owner = *call;
                }
            }
            if (owner != nullptr) {
                owner->keep(raised.value());
                stop = owner->stop_for(run);
            }
        }
        if (stop) {
            py::gil_scoped_release unlocked;
            stop->cancel();
        }
    }
    throw PythonNotRetryable(raised);
}

InterruptibleCall::InterruptibleCall(std::shared_ptr<core::CancelToken>& token) : owned_(!token) {
    cancel_at_exit(token);
    token_ = token;
    enlist();
}

InterruptibleCall::InterruptibleCall(const LentCallToken& lent) : token_(lent.token()), owned_(true) { enlist(); }

void InterruptibleCall::enlist() {
    InterruptibleCalls& r = interruptible_calls();
    std::lock_guard lock(r.mutex);
    r.calls.push_back(this);
}

InterruptibleCall::~InterruptibleCall() {
    InterruptibleCalls& r = interruptible_calls();
    std::lock_guard lock(r.mutex);
    r.calls.erase(std::find(r.calls.begin(), r.calls.end(), this));
}

bool InterruptibleCall::stops(const core::CancelToken& run) const {
    return token_.get() == &run || token_->reaches(run);
}

std::shared_ptr<core::CancelToken> InterruptibleCall::stop_for(const std::shared_ptr<core::CancelToken>& run) const {
    if (run && run != token_ && stops(*run)) return run;
    return owned_ ? token_ : nullptr;
}

void InterruptibleCall::keep(const py::object& raised) {
    if (!kept_) kept_ = raised;
    interrupted_.store(true, std::memory_order_release);
}

void InterruptibleCall::probe(void* context) noexcept {
    auto& call = *static_cast<InterruptibleCall*>(context);
    if (call.interrupted_.load(std::memory_order_relaxed) || Py_IsFinalizing()) return;
    const PyGILState_STATE state = PyGILState_Ensure();
    bool heard = false;
    if (PyErr_CheckSignals() != 0) {
        call.keep(py::reinterpret_steal<py::object>(PyErr_GetRaisedException()));
        heard = true;
    }
    PyGILState_Release(state);
    if (!heard) return;
    // The run that waits on this thread, the innermost one of the call.
    if (const std::shared_ptr<core::CancelToken> stop = call.stop_for(core::RunCancellationScope::current())) {
        stop->cancel();
    }
}

void InterruptibleCall::raise_kept(const std::exception_ptr& failure) {
    if (!kept_) return;
    // The failure may be the interrupt itself, raised by a node: translating it
    // marks the exception with where it came from (the node's name).
    if (failure) {
        try {
            exception_ptr_to_py(failure);
        } catch (py::error_already_set&) {
        }
    }
    PyErr_SetRaisedException(std::exchange(kept_, py::object()).release().ptr());
    throw py::error_already_set();
}

}  // namespace tovaline::pybind
