#pragma once
// A writer process killed with SIGKILL in the middle of its writes.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>

namespace tovaline::testing {

// Runs `write` in a forked child, which writes until it is killed and calls the
// callback it is handed once it has written enough to look at. The child is
// killed with SIGKILL 20 ms after that call, somewhere in a later write. True
// when the child died of that signal.
inline bool kill_writer_mid_write(const std::function<void(const std::function<void()>& enough)>& write) {
    int progress[2];
    if (::pipe(progress) != 0) throw std::runtime_error("pipe failed");
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        ::close(progress[0]);
        try {
            write([&] {
                if (::write(progress[1], "x", 1) != 1) ::_exit(2);
            });
        } catch (...) {
            // Never back into the test runner: the child only writes.
        }
        ::_exit(3);  // a writer that stopped by itself
    }
    ::close(progress[1]);
    char byte = 0;
    const bool reached = ::read(progress[0], &byte, 1) == 1;
    if (reached) ::usleep(20'000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(progress[0]);
    return reached && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace tovaline::testing
