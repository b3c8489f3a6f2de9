#include "exit_watch.hpp"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace tovaline::mcp {

namespace {

// The child's pidfd (readable once it has exited) and the grace timer: the first
// of the two to fire settles the watch and stops the other.
struct ExitWatch : std::enable_shared_from_this<ExitWatch> {
    ExitWatch(const asio::any_io_executor& io, int pidfd, std::function<void(bool)> on_done)
        : exited(io, pidfd), timer(io), done(std::move(on_done)) {}

    void start(std::chrono::milliseconds grace) {
        exited.async_wait(asio::posix::descriptor_base::wait_read, [self = shared_from_this()](asio::error_code error) {
            self->settle(!error);
        });
        timer.expires_after(grace);
        timer.async_wait([self = shared_from_this()](asio::error_code error) {
            if (!error) self->settle(false);
        });
    }

    void settle(bool has_exited) {
        if (!done) return;
        auto callback = std::exchange(done, nullptr);
        asio::error_code ignored;
        exited.cancel(ignored);
        timer.cancel();
        callback(has_exited);
    }

    asio::posix::stream_descriptor exited;  // owns the pidfd
    asio::steady_timer timer;
    std::function<void(bool)> done;
};

}  // namespace

void watch_for_exit(const asio::any_io_executor& io, pid_t pid, std::chrono::milliseconds grace,
                    std::function<void(bool exited)> done) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        // Without a pidfd there is nothing to wait on: the child counts as running.
        asio::post(io, [done = std::move(done)] { done(false); });
        return;
    }
    auto watch = std::make_shared<ExitWatch>(io, pidfd, std::move(done));
    watch->start(grace);
}

}  // namespace tovaline::mcp
