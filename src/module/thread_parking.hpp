#pragma once
// Parking a thread that the exiting interpreter would otherwise end.
//
// Once the interpreter finalises, it ends a thread other than its main one the
// next time that thread waits for the interpreter lock, by unwinding the
// thread's stack (a forced unwind). Every owner of a Python reference on the way
// would drop its reference without the lock while the interpreter tears itself
// down, and a destructor that waits for the lock would end the process. A thread
// inside the binding is parked instead: it waits, holding what it holds, for the
// process to end.

#include <pybind11/pybind11.h>

#include <chrono>
#include <exception>
#include <thread>

namespace tovaline::pybind {

// Holds the calling thread, which holds nothing it may release, until the process ends.
[[noreturn]] inline void park_until_process_exit() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The one handler of the interpreter's forced unwind: runs body(state) and
// returns what it throws (null when it returns), but for the forced unwind,
// which is not caught: on_forced_unwind() runs (it may park the thread for
// good) and the unwind goes on.
//
// The forced unwind carries no exception object, so its handler binds a
// reference to null: that is how the C++ runtime delivers it, and the one
// thing the null check of the undefined-behaviour sanitizer must not report.
// The check is left out with no_sanitize("null"), which g++ drops where it
// inlines a function into a caller without the attribute: so the handler lives
// in this one function, compiled on its own and never inlined.
[[gnu::noinline]] std::exception_ptr run_catching_all_but_forced_unwind(void (*body)(void*), void* state,
                                                                      void (*on_forced_unwind)());

// body() as run_catching_all_but_forced_unwind.
template <class Body>
std::exception_ptr run_catching_all_but_forced_unwind(Body& body, void (*on_forced_unwind)()) {
    return run_catching_all_but_forced_unwind([](void* state) { (*static_cast<Body*>(state))(); }, &body,
                                              on_forced_unwind);
}

// Calls into Python through `call`, with the interpreter lock, on a thread the
// interpreter may end at exit (a daemon thread: an asyncio loop's, say). `call`
// makes C API calls on borrowed pointers only and returns their new reference
// (null with a Python error set): owning nothing itself, it has nothing the
// interpreter's unwind would release, and the unwind stops here, where the
// thread parks, before it reaches the owners of the caller's frames.
template <class Call>
pybind11::object call_python_or_park(Call&& call) {
    PyObject* result = nullptr;
    auto body = [&] { result = call(); };
    if (std::exception_ptr failure = run_catching_all_but_forced_unwind(body, park_until_process_exit)) {
        std::rethrow_exception(failure);
    }
    if (result == nullptr) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::object>(result);
}

// callable(*args), as call_python_or_park.
template <class... Args>
pybind11::object call_or_park(pybind11::handle callable, Args... args) {
    PyObject* stack[] = {nullptr, pybind11::handle(args).ptr()...};
    return call_python_or_park([&] {
        return PyObject_Vectorcall(callable.ptr(), stack + 1, sizeof...(args) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   nullptr);
    });
}

// self.<name>(*args), as call_python_or_park; `name` is a str.
template <class... Args>
pybind11::object call_method_or_park(pybind11::handle self, PyObject* name, Args... args) {
    PyObject* stack[] = {self.ptr(), pybind11::handle(args).ptr()...};
    return call_python_or_park(
        [&] { return PyObject_VectorcallMethod(name, stack, 1 + sizeof...(args), nullptr); });
}

}  // namespace tovaline::pybind
