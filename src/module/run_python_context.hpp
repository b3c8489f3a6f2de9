#pragma once
// The contextvars.Context a run's Python code runs in.
//
// An awaitable run's code runs in a copy of the awaiting task's context, taken
// when the run was started (as asyncio.to_thread does): what a node sets is
// seen by the run's later code and by no other run, and the awaiting task's
// own context is left as it was. Code of the run that runs while the context
// is already entered on another thread (tasks of one step on several workers,
// a tool a Python node waits for) runs in a fresh copy of it instead: Python
// lets one thread at a time enter a context.
//
// A synchronous run's code on the caller's own thread runs in the caller's
// context itself, as any function it calls would; its code on other threads
// runs in a fresh copy of the caller's context as it was when the run started.
//
// The engine carries the value to every thread that works for the run
// (core/run_host_context.hpp); PythonLock enters it once it holds the
// interpreter lock.

#include <pybind11/pybind11.h>

#include <memory>

namespace tovaline::pybind {

// With the interpreter lock, inside the caller: the run's context, for
// core::RunHostContextScope.
std::shared_ptr<void> context_for_awaitable_run();
std::shared_ptr<void> context_for_synchronous_run();

// The entry of one thread into a run's context, for as long as it holds the
// interpreter lock; every call needs the lock. Empty until entered.
class RunContextEntry {
public:
    RunContextEntry() = default;
    ~RunContextEntry();  // leaves
    RunContextEntry(const RunContextEntry&) = delete;
    RunContextEntry& operator=(const RunContextEntry&) = delete;

    // Enters the context of `run` (a value of the functions above, or null for
    // none) unless this thread already runs in it. Whoever handed `run` in
    // keeps it alive until leave().
    void enter(const std::shared_ptr<void>& run) noexcept;
    // Enters a fresh copy of it, whatever runs where.
    void enter_copy(const std::shared_ptr<void>& run) noexcept;
    // Leaves what enter() entered, if anything.
    void leave() noexcept;

private:
    void* run_ = nullptr;           // while entered; kept alive by whoever handed it in
    PyObject* entered_ = nullptr;   // a strong reference while entered
    const void* outer_ = nullptr;   // the run this thread ran in before
};

// `callback` made to run each call in a fresh copy of `run`'s context: a
// stream callback of an awaitable run, which runs on the loop's thread.
pybind11::object in_copies_of_run_context(std::shared_ptr<void> run, pybind11::object callback);

}  // namespace tovaline::pybind
