#include "tovaline/core/runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>

#include <pthread.h>

#include "tovaline/core/engine_thread.hpp"

namespace tovaline::core {

namespace {

constexpr std::size_t kDefaultToolThreads = 32;
constexpr std::int64_t kMaxToolThreads = 1024;
constexpr std::int64_t kMaxBlockingCallThreads = 4096;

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

// A thread count from a setting: its leading decimal integer when that lies
// in 1..`most`, else `fallback`.
std::size_t thread_count(const char* setting, std::size_t fallback, std::int64_t most) {
    if (setting == nullptr) return fallback;
    const std::int64_t count = leading_integer(setting);
    return count >= 1 && count <= most ? static_cast<std::size_t>(count) : fallback;
}

}  // namespace

std::size_t tool_thread_count(const char* setting) { return thread_count(setting, kDefaultToolThreads, kMaxToolThreads); }

std::size_t blocking_call_thread_count(const char* setting) {
    return thread_count(setting, kBlockingCallThreads, kMaxBlockingCallThreads);
}

// `Context` is asio's or Boost.Asio's I/O context: the same interface.
template <class Context>
class Runtime::IoThread {
public:
    explicit IoThread(const char* name) : work_guard_(context_.get_executor()) {
        thread_ = start_engine_thread([this, name] {
            // Named, so that the process's I/O threads can be told apart (ps, a debugger, the tests).
            pthread_setname_np(pthread_self(), name);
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

    Context& context() { return context_; }

    void stop_and_join() noexcept {
        work_guard_.reset();
        context_.stop();
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }

    // Destroying the context destroys queued handlers without running them.
    ~IoThread() { stop_and_join(); }

private:
    Context context_{-1};
    decltype(make_work_guard(std::declval<Context&>())) work_guard_;
    std::thread thread_;
};

struct Runtime::Executors {
    HelperThreads helpers;
    BlockingPool blocking_calls{blocking_call_thread_count(std::getenv("TOVALINE_BLOCKING_THREADS")), kRunThreadIdle};
    PacedPool awaitable_runs{PacedPool::Limits{.threads = kAwaitableRunThreads,
                                               .threads_max = kAwaitableRunThreadsMax,
                                               .stall = kAwaitableRunStall,
                                               .idle = kRunThreadIdle,
                                               .admission_wait = kRunAdmissionWait}};
    BlockingPool javascript_thread{1};
    DeadlineTimers deadlines;
    std::unique_ptr<BlockingPool> tools;  // these three with the runtime's mutex_ held
    std::size_t tool_threads = 0;
    std::unique_ptr<IoThread<asio::io_context>> io_thread;
    std::unique_ptr<IoThread<boost::asio::io_context>> boost_io_thread;
};

Runtime::Runtime() : executors_(std::make_unique<Executors>()) {
    // Not through instance(): a fork while another thread is still inside it
    // would leave the child waiting for that thread's initialisation forever.
    static Runtime* forked = this;
    pthread_atfork(nullptr, nullptr, [] { forked->forget_inherited_executors(); });
}

Runtime::~Runtime() {
    stop();
    // A thread left busy at the exit's deadline still reaches its pool when it
    // returns: the pools are never destroyed then.
    if (threads_left_) (void)executors_.release();
}

Runtime& Runtime::instance() {
    static Runtime runtime;
    return runtime;
}

void Runtime::forget_inherited_executors() noexcept {
    // Their threads stayed in the parent, and a lock one of them held at the
    // fork would never be released here: the inherited executors are never
    // touched again, not even destroyed, and the mutex starts afresh.
    static_cast<void>(executors_.release());
    new (&mutex_) std::mutex;
    executors_ = std::make_unique<Executors>();
}

HelperThreads& Runtime::helpers() { return executors_->helpers; }

DeadlineTimers& Runtime::deadlines() { return executors_->deadlines; }

BlockingPool& Runtime::blocking_calls() { return executors_->blocking_calls; }

PacedPool& Runtime::awaitable_runs() { return executors_->awaitable_runs; }

BlockingPool& Runtime::tools() {
    std::lock_guard lock(mutex_);
    if (stopped_) throw std::runtime_error("the tool thread pool has stopped: the interpreter is exiting");
    Executors& executors = *executors_;
    if (!executors.tools) {
        const std::size_t size = tool_thread_count(std::getenv("TOVALINE_TOOL_THREADS"));
        executors.tools = std::make_unique<BlockingPool>(size, kRunThreadIdle);
        executors.tool_threads = size;
    }
    return *executors.tools;
}

std::optional<std::size_t> Runtime::tool_threads() const {
    std::lock_guard lock(mutex_);
    if (!executors_->tools) return std::nullopt;
    return executors_->tool_threads;
}

bool Runtime::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

BlockingPool& Runtime::javascript_thread() {
    std::lock_guard lock(mutex_);
    if (stopped_) throw std::runtime_error("the JavaScript thread has stopped: the interpreter is exiting");
    return executors_->javascript_thread;
}

asio::any_io_executor Runtime::io_executor() {
    std::lock_guard lock(mutex_);
    if (stopped_) throw std::runtime_error("the asynchronous runtime has stopped: the interpreter is exiting");
    if (!executors_->io_thread) executors_->io_thread = std::make_unique<IoThread<asio::io_context>>("tovaline-io");
    return executors_->io_thread->context().get_executor();
}

boost::asio::io_context& Runtime::boost_io_context() {
    std::lock_guard lock(mutex_);
    if (stopped_) throw std::runtime_error("the asynchronous runtime has stopped: the interpreter is exiting");
    if (!executors_->boost_io_thread)
        executors_->boost_io_thread = std::make_unique<IoThread<boost::asio::io_context>>("tovaline-boost");
    return executors_->boost_io_thread->context();
}

void Runtime::stop() noexcept { stop(std::chrono::steady_clock::now() + kExitGrace); }

void Runtime::stop(std::chrono::steady_clock::time_point deadline) noexcept {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
    }
    // After stopped_ is set, the tool pool and the I/O thread are never replaced: reading them
    // without the lock is safe, and joining under it could deadlock a task that asks.
    Executors& executors = *executors_;
    bool joined = executors.awaitable_runs.stop_and_join(deadline);
    joined = executors.helpers.stop(deadline) && joined;
    executors.deadlines.stop();
    // Before the I/O thread, whose timers stop runaway scripts. A compile still
    // queued holds only its caller's promise, which breaks: the caller is told.
    joined = executors.javascript_thread.stop_join_and_drop(deadline) && joined;
    if (executors.io_thread) executors.io_thread->stop_and_join();
    if (executors.boost_io_thread) executors.boost_io_thread->stop_and_join();
    if (executors.tools) joined = executors.tools->stop_and_join(deadline) && joined;
    joined = executors.blocking_calls.stop_and_join(deadline) && joined;
    std::lock_guard lock(mutex_);
    threads_left_ = !joined;
}

}  // namespace tovaline::core
