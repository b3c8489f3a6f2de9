#include "module/async_runtime.hpp"

#include <pybind11/pybind11.h>

#include <cstdio>
#include <system_error>

namespace py = pybind11;

namespace tovaline::pybind {

AsyncRuntime::AsyncRuntime() : work_guard_(context_.get_executor()) {
    worker_thread_ = std::thread([this] {
        for (;;) {
            try {
                std::error_code error;
                context_.run(error);
                if (error) {
                    // Nothing on this thread could handle it: say so and let the thread end.
                    const std::system_error failure(error);
                    std::fprintf(stderr, "tovaline: asynchronous runtime stopped: %s\n", failure.what());
                }
                return;
            } catch (const std::exception& escaped) {
                // A handler let an exception escape: report it and keep serving the
                // other runs rather than terminating the process.
                std::fprintf(stderr, "tovaline: asynchronous runtime handler failed: %s\n", escaped.what());
            } catch (...) {
                std::fprintf(stderr, "tovaline: asynchronous runtime handler failed\n");
            }
        }
    });
}

AsyncRuntime& AsyncRuntime::instance() {
    static AsyncRuntime runtime;
    static const bool exit_handler_registered = [] {
        // Stop before the interpreter finalises: a handler that waits for the
        // interpreter lock during finalisation would never get it, and join would hang.
        py::module_::import("atexit").attr("register")(py::cpp_function([] {
            py::gil_scoped_release release;
            runtime.stop_and_join();
        }));
        return true;
    }();
    (void)exit_handler_registered;
    return runtime;
}

void AsyncRuntime::stop_and_join() noexcept {
    work_guard_.reset();
    context_.stop();
    if (worker_thread_.joinable() && worker_thread_.get_id() != std::this_thread::get_id()) worker_thread_.join();
}

// Runs at static destruction; by then the atexit handler has normally stopped the
// thread already. Destroying the context destroys queued handlers without running
// them; their Python references are dropped safely (holders skip a finalised interpreter).
AsyncRuntime::~AsyncRuntime() { stop_and_join(); }

}  // namespace tovaline::pybind
