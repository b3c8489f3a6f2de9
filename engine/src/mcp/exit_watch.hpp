#pragma once
// Tells a child that has just closed its output apart from one that is exiting:
// a process's output closes as it exits, a moment before the exit can be seen,
// so the exit is waited for, briefly, on the I/O thread.

#include <asio/any_io_executor.hpp>

#include <sys/types.h>

#include <chrono>
#include <functional>

namespace tovaline::mcp {

// Calls `done` on `io` once the child `pid` (not reaped yet) has exited, with
// true, or with false when it is still running after `grace`.
void watch_for_exit(const asio::any_io_executor& io, pid_t pid, std::chrono::milliseconds grace,
                    std::function<void(bool exited)> done);

}  // namespace tovaline::mcp
