/*
 * Keeps one process-wide BlockingPool behind a mutex-guarded state record that is created on first
 * use and never destroyed. Its size comes from TOVALINE_TOOL_THREADS, parsed by leading_integer
 * and bounded by tool_thread_count. Once stop_tool_thread_pool has set the stopped flag,
 * tool_thread_pool throws instead of making a new pool, even if none was ever made.
 */
#include "model/tool_pool.hpp"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace tovaline::pybind {

namespace {

constexpr std::size_t kDefaultToolThreads = 32;
constexpr std::int64_t kMaxToolThreads = 1024;

struct ToolPool {
    std::mutex mutex;
    std::unique_ptr<core::BlockingPool> pool;
    std::size_t size = 0;
    bool stopped = false;
};

ToolPool& state() {
    static ToolPool pool;
    return pool;
}

// The leading decimal integer of `text` (white space, an optional sign, digits),
// saturating at the ends of the 64-bit range; 0 without digits.
std::int64_t leading_integer(const char* text) {
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    bool negative = false;
    // The sign is consumed here, and `negative` is true only for '-'; digits are then read as a
    // positive value.
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    std::int64_t value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
        const int digit = *text - '0';
        // Checks before multiplying. For example, with value 922337203685477580 and digit 8, (max
        // - 8) / 10 is 922337203685477579, so the value saturates instead of overflowing.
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
    // For example, " 8 threads" gives 8. "0", "-3", "2000" and "abc" all give 32.
    return count >= 1 && count <= kMaxToolThreads ? static_cast<std::size_t>(count) : kDefaultToolThreads;
}

core::BlockingPool& tool_thread_pool() {
    ToolPool& s = state();
    std::lock_guard lock(s.mutex);
    if (s.stopped) throw std::runtime_error("the tool thread pool has stopped: the interpreter is exiting");
    if (!s.pool) {
        const std::size_t size = tool_thread_count(std::getenv("TOVALINE_TOOL_THREADS"));
        auto pool = std::make_unique<core::BlockingPool>(size);
        // The pool is stored only after its threads have started, so a throw here leaves s.pool
        // empty and the next call tries again.
        pool->get();  // starts the threads now: std::system_error when one cannot start
        s.pool = std::move(pool);
        s.size = size;
    }
    return *s.pool;
}

std::optional<std::size_t> tool_thread_pool_size() {
    ToolPool& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.pool) return std::nullopt;
    return s.size;
}

void stop_tool_thread_pool() {
    ToolPool& s = state();
    core::BlockingPool* pool = nullptr;
    {
        std::lock_guard lock(s.mutex);
        // Setting the flag under the lock closes off creation before the join, so no caller can
        // slip a new pool in behind the stop.
        s.stopped = true;
        pool = s.pool.get();
    }
    // The join runs outside the mutex, so callers of tool_thread_pool_size do not wait on it. The
    // pool itself stays owned by the state record, so the pointer remains valid.
    if (pool != nullptr) pool->stop_and_join();
}

}  // namespace tovaline::pybind
