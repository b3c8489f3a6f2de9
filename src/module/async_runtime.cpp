#include "module/async_runtime.hpp"

#include "module/exit_handlers.hpp"

#include <cstdio>

namespace tovaline::pybind {

AsyncRuntime::AsyncRuntime() : work_guard_(context_.get_executor()) {
    worker_thread_ = std::thread([this] {
        for (;;) {
            try {
                context_.run();
                return;  // stopped
            } catch (const std::exception& escaped) {
                // A handler let an exception escape (asio reports its own failures
                // the same way): report it and keep serving the other runs rather
                // than terminating the process.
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
        stop_at_interpreter_exit([] { runtime.stop_and_join(); });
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
