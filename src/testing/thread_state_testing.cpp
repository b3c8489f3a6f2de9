// A thread outside the runtime whose Python state the binding keeps, made to
// end while the interpreter finalises: the last release of its state then
// waits for the interpreter lock, and the interpreter ends the thread there.

#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "module/python_lock.hpp"

namespace py = pybind11;
using tovaline::pybind::PythonLock;

namespace {

// The one such thread of the process; never destroyed, as the thread may outlive the interpreter.
struct KeptStateThread {
    std::mutex mutex;
    std::condition_variable changed;
    bool kept = false;    // the thread took the lock once: its state is kept
    bool told = false;    // it may end
    bool ending = false;  // its last statement ran: what is left is the release of its state

    void live() {
        { const PythonLock lock; }
        std::unique_lock held(mutex);
        kept = true;
        changed.notify_all();
        changed.wait(held, [this] { return told; });
        ending = true;
        changed.notify_all();
    }
};

KeptStateThread* const kept_state_thread = new KeptStateThread;

// The bound of every wait here; the thread needs nothing but the lock to go on.
constexpr std::chrono::seconds kStepBound{30};

// Waits for the thread to get to `step`; RuntimeError past the bound.
template <class Step>
void wait_for_thread(std::unique_lock<std::mutex>& held, Step step) {
    if (!kept_state_thread->changed.wait_for(held, kStepBound, step)) {
        throw std::runtime_error("the thread with a kept Python state did not go on");
    }
}

// How long the caller keeps the lock once the thread has begun to end: long
// enough for it to wait for the lock, and so to be waiting when the caller
// is the last exit handler and the interpreter finalises next.
constexpr std::chrono::milliseconds kKeptLockWhileItEnds{200};

}  // namespace

void bind_thread_state_testing(py::module_& m) {
    // Left to end by itself: the interpreter may end it, and nothing joins it.
    m.def("start_thread_with_kept_state", [] {
        const py::gil_scoped_release unlocked;
        std::thread([] { kept_state_thread->live(); }).detach();
        std::unique_lock held(kept_state_thread->mutex);
        wait_for_thread(held, [] { return kept_state_thread->kept; });
    });
    // Lets it end while this thread keeps the interpreter lock.
    m.def("end_thread_with_kept_state_holding_the_lock", [] {
        {
            std::unique_lock held(kept_state_thread->mutex);
            kept_state_thread->told = true;
            kept_state_thread->changed.notify_all();
            wait_for_thread(held, [] { return kept_state_thread->ending; });
        }
        std::this_thread::sleep_for(kKeptLockWhileItEnds);
    });
}
