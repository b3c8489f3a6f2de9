#pragma once
// The process-wide asio runtime on which awaitable runs execute: one I/O context
// run by one thread, created on first use, stopped and joined at interpreter exit.

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <thread>

namespace tovaline::pybind {

class AsyncRuntime {
public:
    // The single runtime, built on the first call (thread-safe). Building needs the
    // interpreter lock: it registers the exit handler with Python's atexit.
    static AsyncRuntime& instance();

    asio::any_io_executor executor() { return context_.get_executor(); }

    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;
    ~AsyncRuntime();

private:
    AsyncRuntime();
    void stop_and_join() noexcept;

    asio::io_context context_{-1};
    asio::executor_work_guard<asio::io_context::executor_type> work_guard_;
    std::thread worker_thread_;
};

}  // namespace tovaline::pybind
