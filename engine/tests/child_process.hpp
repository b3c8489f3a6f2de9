#pragma once
// Work that may crash or hang runs in a forked child, so a fault fails the test
// instead of taking the test runner with it.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

namespace tovaline::testing {

enum class ChildEnd { finished, failed, hung };

// Runs `work` in a forked child and waits up to `bound` for it: finished when it
// returns, failed when it throws or dies, hung when it is still running at the
// bound (it is then killed).
inline ChildEnd run_in_child(const std::function<void()>& work, std::chrono::seconds bound) {
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        try {
            work();
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    const auto give_up = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= give_up) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return ChildEnd::hung;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ChildEnd::finished : ChildEnd::failed;
}

}  // namespace tovaline::testing
