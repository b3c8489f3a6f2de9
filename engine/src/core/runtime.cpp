#include "tovaline/core/runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <stdexcept>
#include <thread>

#include <pthread.h>

namespace tovaline::core {

namespace {

constexpr std::size_t kDefaultToolThreads = 32;
constexpr std::int64_t kMaxToolThreads = 1024;

// The leading decimal integer of `text` (white space, an optional sign, digits),
// saturating at the ends of the 64-bit range; 0 without digits.
std::int64_t leading_integer(const char* text) {
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    std::int64_t value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
        const int digit = *text - '0';
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
            return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
        }
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

}  // namespace

std::size_t tool_thread_count(const char* setting) {
    if (setting == nullptr) return kDefaultToolThreads;
    const std::int64_t count = leading_integer(setting);
    return count >= 1 && count <= kMaxToolThreads ? static_cast<std::size_t>(count) : kDefaultToolThreads;
}

class Runtime::IoThread {
public:
    IoThread() : work_guard_(context_.get_executor()) {
        thread_ = std::thread([this] {
            // Named, so that a process's one I/O thread can be told apart (ps, a debugger, the tests).
            pthread_setname_np(pthread_self(), "tovaline-io");
            for (;;) {
                try {
                    context_.run();
                    return;  // stopped
                } catch (const std::exception& escaped) {
                    // A handler let an exception escape (asio reports its own failures
                    // the same way): report it and keep serving the others rather
                    // than terminating the process.
                    std::fprintf(stderr, "tovaline: asynchronous runtime handler failed: %s\n", escaped.what());
                } catch (...) {
                    std::fprintf(stderr, "tovaline: asynchronous runtime handler failed\n");
                }
            }
        });
    }

    asio::any_io_executor executor() { return context_.get_executor(); }

    void stop_and_join() noexcept {
        work_guard_.reset();
        context_.stop();
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }

    // Destroying the context destroys queued handlers without running them.
    ~IoThread() { stop_and_join(); }

private:
    asio::io_context context_{-1};
    asio::executor_work_guard<asio::io_context::executor_type> work_guard_;
    std::thread thread_;
};

Runtime::Runtime() = default;

Runtime::~Runtime() { stop(); }

Runtime& Runtime::instance() {
    static Runtime runtime;
    return runtime;
}

BlockingPool& Runtime::tools() {
    std::lock_guard lock(mutex_);
    if (stopped_) throw std::runtime_error("the tool thread pool has stopped: the interpreter is exiting");
    if (!tools_) {
        const std::size_t size = tool_thread_count(std::getenv("TOVALINE_TOOL_THREADS"));
        auto pool = std::make_unique<BlockingPool>(size);
        pool->get();  // starts the threads now: std::system_error when one cannot start
        tools_ = std::move(pool);
        tool_threads_ = size;
    }
    return *tools_;
}

std::optional<std::size_t> Runtime::tool_threads() const {
    std::lock_guard lock(mutex_);
    if (!tools_) return std::nullopt;
    return tool_threads_;
}

bool Runtime::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

BlockingPool& Runtime::javascript_thread() {
    std::lock_guard lock(mutex_);
    if (stopped_) throw std::runtime_error("the JavaScript thread has stopped: the interpreter is exiting");
    return javascript_thread_;
}

asio::any_io_executor Runtime::io_executor() {
    std::lock_guard lock(mutex_);
    if (stopped_) throw std::runtime_error("the asynchronous runtime has stopped: the interpreter is exiting");
    if (!io_thread_) io_thread_ = std::make_unique<IoThread>();
    return io_thread_->executor();
}

void Runtime::stop() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
    }
    // After stopped_ is set, tools_ and io_thread_ are never replaced: reading them
    // without the lock is safe, and joining under it could deadlock a task that asks.
    awaitable_runs_.stop_and_join();
    helpers_.stop();
    javascript_thread_.stop_and_join();  // before the I/O thread, whose timers stop runaway scripts
    if (io_thread_) io_thread_->stop_and_join();
    if (tools_) tools_->stop_and_join();
    blocking_calls_.stop_and_join();
}

}  // namespace tovaline::core
