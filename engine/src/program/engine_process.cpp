#include "engine_process.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace tovaline::program {

namespace detail {

// One for the whole process, like the engine: this library is linked into more
// than one extension module (the test module too), and each inline member
// below is then one object in the process (a GNU unique symbol), the hook
// registered once.
struct EngineProcess {
    // Registered in the child by the fork hook, so it runs before every exit
    // handler and static destructor registered before the fork; what the
    // child's interpreter had to do at exit it has done by then.
    static void end_without_static_destructors(int status, void*) {
        std::fflush(nullptr);
        ::_exit(status);
    }

    static void in_child() noexcept {
        if (started_in.load() != 0) on_exit(end_without_static_destructors, nullptr);
    }

    // The process that started the engine, or 0.
    static inline std::atomic<pid_t> started_in{0};
    // At load, while the process has one thread.
    static inline const int hook_registered = pthread_atfork(nullptr, nullptr, in_child);
};

}  // namespace detail

void note_engine_starting() noexcept { detail::EngineProcess::started_in.store(::getpid()); }

void refuse_engine_of_a_parent() {
    const pid_t started_in = detail::EngineProcess::started_in.load();
    if (started_in == 0 || started_in == ::getpid()) return;
    throw std::runtime_error(
        "the JavaScript engine: started by the parent of this forked process, which cannot start it again: "
        "compile and run programs in the parent, or in a process forked before its parent ran any");
}

}  // namespace tovaline::program
