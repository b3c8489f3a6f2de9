#include "stdio_transport.hpp"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "protocol.hpp"
#include "reply_slot.hpp"
#include "tovaline/core/message_text.hpp"
#include "tovaline/core/runtime.hpp"
#include "tovaline/mcp/errors.hpp"

extern char** environ;

namespace tovaline::mcp {

namespace {

using namespace std::chrono_literals;

// How long a server may take to end on its own once its input is closed, and
// then once it was asked to terminate, before it is killed.
constexpr auto kExitGrace = 2s;

// Writes all of `bytes`, or returns false when the reader has gone. SIGPIPE is
// blocked on this thread for the write, and one it raised is taken back, so a
// dead server never ends the process.
bool write_all(int fd, std::string_view bytes) {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    bool written = true;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        written = false;
        if (errno == EPIPE && !was_pending) {
            const timespec no_wait{};
            sigtimedwait(&pipe_only, nullptr, &no_wait);
        }
        break;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written;
}

// How the child ended, without reaping it (the reaper does that); empty while
// it runs.
std::string exit_status(pid_t pid) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid) return {};
    if (info.si_code == CLD_EXITED) return " (exit status " + std::to_string(info.si_status) + ")";
    return " (killed by signal " + std::to_string(info.si_status) + ")";
}

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw MCPError(std::string("cannot make a pipe: ") + std::strerror(errno));
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
    static int take(int& fd) { return std::exchange(fd, -1); }
};

// Starts argv with `input` and `output` as its standard input and output and
// every other descriptor closed but standard error; SIGPIPE back at its default
// and no signal blocked, whatever the parent set.
pid_t spawn(const std::vector<std::string>& argv, int input, int output, const std::string& server) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) throw MCPError("cannot start " + server + ": " + std::strerror(failed));
    return pid;
}

// Ends a child whose input is closed: it has kExitGrace to exit on its own, then
// is asked to terminate, then killed; reaped as soon as it has exited. Runs on the
// I/O thread; keeps itself alive through its handlers.
class Reaper : public std::enable_shared_from_this<Reaper> {
public:
    Reaper(asio::any_io_executor io, pid_t pid, int pidfd) : pid_(pid), exited_(io, pidfd), timer_(io) {}

    void start() {
        exited_.async_wait(asio::posix::descriptor_base::wait_read, [self = shared_from_this()](asio::error_code error) {
            if (error) return;
            ::waitpid(self->pid_, nullptr, 0);
            self->reaped_ = true;
            self->timer_.cancel();
        });
        next_step();
    }

private:
    void next_step() {
        timer_.expires_after(kExitGrace);
        timer_.async_wait([self = shared_from_this()](asio::error_code error) {
            if (error || self->reaped_) return;
            ::kill(self->pid_, self->terminated_ ? SIGKILL : SIGTERM);
            if (!self->terminated_) {
                self->terminated_ = true;
                self->next_step();
            }
        });
    }

    pid_t pid_;
    asio::posix::stream_descriptor exited_;  // the child's pidfd: readable once it has exited
    asio::steady_timer timer_;
    bool reaped_ = false;
    bool terminated_ = false;
};

// Hands the child to a Reaper; when there is no I/O thread any more (the
// process is exiting) it is only asked to terminate.
void end_child(pid_t pid) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    try {
        if (pidfd < 0) throw std::runtime_error("no pidfd");
        auto io = core::Runtime::instance().io_executor();
        asio::post(io, [io, pid, pidfd] { std::make_shared<Reaper>(io, pid, pidfd)->start(); });
        return;
    } catch (...) {
        if (pidfd >= 0) ::close(pidfd);
    }
    ::kill(pid, SIGTERM);
}

}  // namespace

// The state the reader and the callers share; the reader's handlers keep it
// alive until reading stops.
struct StdioTransport::Channel : std::enable_shared_from_this<StdioTransport::Channel> {
    Channel(std::string server_name, pid_t child, int input, int output, asio::any_io_executor executor)
        : server(std::move(server_name)), pid(child), to_child(input), io(std::move(executor)), from_child(io, output) {}

    ~Channel() {
        if (to_child >= 0) ::close(to_child);
    }

    const std::string server;
    const pid_t pid;

    std::mutex write_mutex;  // one message at a time; guards to_child
    int to_child;

    asio::any_io_executor io;
    // Used on the I/O thread only.
    asio::posix::stream_descriptor from_child;
    std::array<char, 64 * 1024> chunk{};
    std::string line;

    std::mutex mutex;  // guards what follows
    std::map<std::int64_t, std::shared_ptr<ReplySlot>> pending;
    std::optional<std::string> ended;  // why no more replies come

    void read_more() {
        from_child.async_read_some(asio::buffer(chunk), [self = shared_from_this()](asio::error_code error, std::size_t n) {
            if (error) {
                self->end(self->server + " has exited" + exit_status(self->pid));
                return;
            }
            if (self->take(std::string_view(self->chunk.data(), n))) self->read_more();
        });
    }

    // Splits the bytes into lines; false once the channel has ended.
    bool take(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto end_of_line = bytes.find('\n');
            const std::string_view piece = bytes.substr(0, end_of_line);
            if (line.size() + piece.size() > kMaxMessageBytes) {
                end(server + " sent a message longer than " + std::to_string(kMaxMessageBytes) + " bytes");
                // Nothing it sends can be read in step any more: its writes now fail.
                asio::error_code ignored;
                from_child.close(ignored);
                return false;
            }
            line.append(piece);
            if (end_of_line == std::string_view::npos) break;
            bytes.remove_prefix(end_of_line + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) on_message(line);
            line.clear();
        }
        return true;
    }

    void on_message(std::string_view text) {
        json message;
        try {
            message = parse_message(text, server);
        } catch (const MCPError&) {
            return;  // not a message (a stray line a server printed): nothing waits for it
        }
        switch (kind_of(message)) {
            case MessageKind::response:
                if (const auto id = response_id(message)) deliver(*id, std::move(message));
                break;
            case MessageKind::request:
                // Answered from another thread: the write may wait for the server
                // to read, and this thread must keep reading meanwhile.
                asio::post(core::Runtime::instance().blocking_calls().get(),
                           [self = shared_from_this(), answer = answer_server_request(message)] {
                               self->write(to_text(answer));
                           });
                break;
            default:
                break;  // notifications and anything else need no answer
        }
    }

    void deliver(std::int64_t id, json reply) {
        std::shared_ptr<ReplySlot> slot;
        {
            std::lock_guard lock(mutex);
            auto found = pending.find(id);
            if (found == pending.end()) return;  // its caller gave up
            slot = std::move(found->second);
            pending.erase(found);
        }
        slot->fulfil(std::move(reply));
    }

    // No more replies: every waiting caller fails with `reason`, and so does every later one.
    void end(std::string reason) {
        std::map<std::int64_t, std::shared_ptr<ReplySlot>> waiting;
        {
            std::lock_guard lock(mutex);
            if (!ended) ended = reason;
            waiting.swap(pending);
        }
        for (auto& [id, slot] : waiting) slot->fail(reason);
    }

    // One message as one line; false when the server no longer reads.
    bool write(const std::string& text) {
        std::lock_guard lock(write_mutex);
        return to_child >= 0 && write_all(to_child, text + "\n");
    }

    std::shared_ptr<ReplySlot> expect(std::int64_t id) {
        auto slot = std::make_shared<ReplySlot>();
        std::lock_guard lock(mutex);
        if (ended) throw MCPError(*ended);
        pending[id] = slot;
        return slot;
    }

    void forget(std::int64_t id) {
        std::lock_guard lock(mutex);
        pending.erase(id);
    }

    std::string why_ended() {
        std::lock_guard lock(mutex);
        return ended.value_or(server + " has exited or closed its input" + exit_status(pid));
    }
};

StdioTransport::StdioTransport(const std::vector<std::string>& argv)
    : Transport(argv.empty() ? std::string("MCP server") : "MCP server " + core::quote(argv[0])) {
    if (argv.empty()) throw std::invalid_argument("the MCP server command is empty");
    for (const auto& arg : argv) {
        if (arg.find('\0') != std::string::npos)
            throw std::invalid_argument("an argument of the MCP server command holds a NUL byte");
    }
    auto io = core::Runtime::instance().io_executor();
    Pipe input;
    Pipe output;
    const pid_t pid = spawn(argv, input.read, output.write, server());
    // The child has its own copies; the parent keeps its ends only.
    ::close(Pipe::take(input.read));
    ::close(Pipe::take(output.write));
    channel_ = std::make_shared<Channel>(server(), pid, Pipe::take(input.write), Pipe::take(output.read), io);
    asio::post(io, [channel = channel_] { channel->read_more(); });
}

StdioTransport::~StdioTransport() {
    channel_->end(server() + " is closed");
    {
        std::lock_guard lock(channel_->write_mutex);
        ::close(std::exchange(channel_->to_child, -1));
    }
    end_child(channel_->pid);
}

json StdioTransport::request(const json& request, std::chrono::milliseconds timeout,
                             const std::shared_ptr<core::CancelToken>& cancel) {
    const std::int64_t id = member(request, "id").get<std::int64_t>();
    auto slot = channel_->expect(id);
    if (!channel_->write(to_text(request))) {
        channel_->forget(id);
        throw MCPError(channel_->why_ended());
    }
    const ReplySlot::End end = slot->wait(deadline_after(timeout), cancel);
    if (end == ReplySlot::End::replied) return slot->take_reply();
    if (end == ReplySlot::End::failed) throw MCPError(slot->failure());
    channel_->forget(id);
    // The server may stop working on it; a failure to say so changes nothing.
    channel_->write(to_text(make_notification("notifications/cancelled", {{"requestId", id}})));
    throw_unanswered(member(request, "method").get<std::string>(), end == ReplySlot::End::cancelled, timeout);
}

void StdioTransport::notify(const json& notification, std::chrono::milliseconds /*timeout*/) {
    if (!channel_->write(to_text(notification))) throw MCPError(channel_->why_ended());
}

}  // namespace tovaline::mcp
