#include "stdio_transport.hpp"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "exit_watch.hpp"
#include "protocol.hpp"
#include "reply_slot.hpp"
#include "tovaline/core/message_text.hpp"
#include "tovaline/core/run_here.hpp"
#include "tovaline/core/runtime.hpp"
#include "tovaline/mcp/errors.hpp"

extern char** environ;

namespace tovaline::mcp {

namespace {

using namespace std::chrono_literals;

// How long a server may take to end on its own once its input is closed, and
// then once it was asked to terminate, before it is killed.
constexpr auto kExitGrace = 2s;

// How long a server whose output ended has to show that it exited; one still
// running then has only closed its output.
constexpr auto kOutputEndGrace = 1s;

// Malformed replies reported on standard error per server (those that name no
// request, so no call can fail with them); later ones are dropped unreported.
constexpr int kMaxReports = 16;

// Writes what the pipe takes of `bytes` now (the descriptor does not block):
// the count written, or -1 with errno set (EAGAIN when the pipe is full). SIGPIPE
// is blocked on this thread for the write, and one it raised is taken back, so a
// dead server never ends the process.
ssize_t write_some(int fd, std::string_view bytes) {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    ssize_t n;
    do {
        n = ::write(fd, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    const int error = errno;
    if (n < 0 && error == EPIPE && !was_pending) {
        const timespec no_wait{};
        sigtimedwait(&pipe_only, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return n;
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

    // Dropped unfinished only when the I/O thread goes (the process is exiting):
    // nobody is left to wait out the grace period.
    ~Reaper() {
        if (!reaped_) ::kill(pid_, SIGKILL);
    }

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

// Without an I/O thread (the process is exiting): asks the child to terminate,
// waits for it for the grace period, kills it if it is still running, and reaps it.
void end_child_now(pid_t pid, int pidfd) {
    ::kill(pid, SIGTERM);
    if (pidfd >= 0) {
        pollfd exited{pidfd, POLLIN, 0};
        const int grace_ms = static_cast<int>(std::chrono::milliseconds(kExitGrace).count());
        int ready;
        do {
            ready = ::poll(&exited, 1, grace_ms);
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) ::kill(pid, SIGKILL);
        ::close(pidfd);
    }
    ::waitpid(pid, nullptr, WNOHANG);
}

// Hands the child to a Reaper on the I/O thread.
void end_child(pid_t pid) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    std::shared_ptr<Reaper> reaper;
    try {
        if (pidfd < 0) throw std::runtime_error("no pidfd");
        auto io = core::Runtime::instance().io_executor();
        reaper = std::make_shared<Reaper>(io, pid, pidfd);
        // Made here, started there: a reaper whose start never runs still ends the child.
        asio::post(io, [reaper] { reaper->start(); });
        return;
    } catch (...) {
        if (reaper) return;
    }
    end_child_now(pid, pidfd);
}

}  // namespace

// The state the reader, the writer and the callers share; the I/O thread's
// handlers keep it alive until reading and writing stop.
//
// Callers never write to the pipe themselves: they queue a message and the I/O
// thread writes it as the server reads, so a server that stops reading holds up
// no caller (each still waits for its reply only until its deadline or its
// cancellation), and dropping the transport never waits for the pipe.
struct StdioTransport::Channel : std::enable_shared_from_this<StdioTransport::Channel> {
    Channel(std::string server_name, pid_t child, int input, int output, asio::any_io_executor executor)
        : server(std::move(server_name)), pid(child), io(std::move(executor)), to_child(io, input),
          from_child(io, output) {}

    // A message waiting to be written; `request` is its id when it is a request.
    struct Outgoing {
        std::string line;
        std::optional<std::int64_t> request;
    };

    const std::string server;
    const pid_t pid;
    asio::any_io_executor io;

    // Used on the I/O thread only.
    asio::posix::stream_descriptor to_child;  // does not block
    std::string writing_line;                 // the message being written, with its line break
    std::size_t written = 0;                  // bytes of it the pipe has taken
    asio::posix::stream_descriptor from_child;
    std::array<char, 64 * 1024> chunk{};
    std::string line;
    int reports = 0;  // malformed replies reported so far

    std::mutex mutex;  // guards what follows
    std::map<std::int64_t, std::shared_ptr<ReplySlot>> pending;
    std::optional<std::string> ended;  // why no more replies come
    std::deque<Outgoing> outbox;
    std::size_t outbox_bytes = 0;
    std::optional<std::int64_t> writing_request;  // the id of writing_line, when a request
    bool writer_running = false;                  // an I/O-thread handler is writing or waiting to
    bool input_closed = false;                    // nothing more can be written

    void read_more() {
        from_child.async_read_some(asio::buffer(chunk), [self = shared_from_this()](asio::error_code error, std::size_t n) {
            if (error) {
                self->output_ended();
                return;
            }
            if (self->take(std::string_view(self->chunk.data(), n))) self->read_more();
        });
    }

    // On the I/O thread: no more replies come. The calls fail once it is known
    // whether the server exited or only closed its output.
    void output_ended() {
        {
            std::lock_guard lock(mutex);
            if (ended) return;
        }
        watch_for_exit(io, pid, kOutputEndGrace, [self = shared_from_this()](bool exited) {
            self->end(self->server + (exited ? " has exited" + exit_status(self->pid) : " closed its output"));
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
        } catch (const MCPError& error) {
            // A line that does not even begin like a message is one a server
            // printed by mistake: nothing waits for it.
            if (begins_like_message(text)) refuse(salvage_id(text), error.what());
            return;
        }
        switch (kind_of(message)) {
            case MessageKind::response:
                if (const auto id = response_id(message)) {
                    if (auto slot = claim(*id)) slot->fulfil(std::move(message));  // else its caller gave up
                } else {
                    refuse(std::nullopt, server + ": malformed reply: a response whose id is not an integer");
                }
                break;
            case MessageKind::request:
                send(to_text(answer_server_request(message)), std::nullopt);
                break;
            case MessageKind::notification:
                break;  // needs no answer
            case MessageKind::invalid:
                if (message.is_object()) {
                    const auto id = response_id(message);
                    refuse(id, server + ": malformed reply: " +
                                   (id ? missing_outcome(*id) : std::string("a message that names no request")));
                }
                break;
        }
    }

    // A malformed reply fails the call it names at once; one that names no
    // call waiting is reported and dropped.
    void refuse(std::optional<std::int64_t> id, const std::string& reason) {
        if (id) {
            if (auto slot = claim(*id)) return slot->fail(reason);
        }
        if (reports >= kMaxReports) return;
        ++reports;
        std::fprintf(stderr, "tovaline: %s; dropped: it answers no request waiting\n", reason.c_str());
    }

    // Takes the slot of request `id` out of the pending ones; null when its caller gave up.
    std::shared_ptr<ReplySlot> claim(std::int64_t id) {
        std::lock_guard lock(mutex);
        auto found = pending.find(id);
        if (found == pending.end()) return nullptr;
        auto slot = std::move(found->second);
        pending.erase(found);
        return slot;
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

    // Queues one message for the server; false when nothing more can be written.
    // A request is always queued (its caller bounds how long it waits); the
    // client's answers to a server that sends requests faster than it reads
    // are dropped past kMaxMessageBytes of queued text.
    bool send(std::string text, std::optional<std::int64_t> request) {
        {
            std::lock_guard lock(mutex);
            if (input_closed) return false;
            if (!request && outbox_bytes + text.size() > kMaxMessageBytes) return true;
            outbox_bytes += text.size();
            outbox.push_back({std::move(text), request});
            if (writer_running) return true;
            writer_running = true;
        }
        asio::post(io, [self = shared_from_this()] { self->write_more(); });
        return true;
    }

    // Takes a request back that has not begun to be written; false when the
    // server may have seen (part of) it.
    bool withdraw(std::int64_t id) {
        std::lock_guard lock(mutex);
        const auto queued =
            std::find_if(outbox.begin(), outbox.end(), [id](const Outgoing& message) { return message.request == id; });
        if (queued == outbox.end()) return false;
        outbox_bytes -= queued->line.size();
        outbox.erase(queued);
        return true;
    }

    // On the I/O thread: writes queued messages until the queue is empty or the
    // pipe is full, then waits for the server to read.
    void write_more() {
        for (;;) {
            if (written == writing_line.size()) {
                std::lock_guard lock(mutex);
                writing_request.reset();
                if (outbox.empty() || input_closed) {
                    writer_running = false;
                    return;
                }
                writing_line = std::move(outbox.front().line);
                writing_request = outbox.front().request;
                outbox.pop_front();
                outbox_bytes -= writing_line.size();
                writing_line += '\n';
                written = 0;
            }
            const std::string_view rest = std::string_view(writing_line).substr(written);
            const ssize_t n = write_some(to_child.native_handle(), rest);
            if (n >= 0) {
                written += static_cast<std::size_t>(n);
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                to_child.async_wait(asio::posix::descriptor_base::wait_write,
                                    [self = shared_from_this()](asio::error_code error) {
                                        if (error) return;  // the input was closed
                                        self->write_more();
                                    });
                return;
            }
            input_failed();
            return;
        }
    }

    // On the I/O thread: the server no longer reads. The requests that did not
    // reach it fail now; those it has may still be answered.
    void input_failed() {
        std::vector<std::shared_ptr<ReplySlot>> unsent;
        {
            std::lock_guard lock(mutex);
            input_closed = true;
            writer_running = false;
            std::vector<std::int64_t> ids;
            if (writing_request) ids.push_back(*writing_request);
            for (const Outgoing& message : outbox) {
                if (message.request) ids.push_back(*message.request);
            }
            outbox.clear();
            outbox_bytes = 0;
            writing_request.reset();
            for (const std::int64_t id : ids) {
                if (auto found = pending.find(id); found != pending.end()) {
                    unsent.push_back(std::move(found->second));
                    pending.erase(found);
                }
            }
        }
        const std::string reason = why_ended();
        for (auto& slot : unsent) slot->fail(reason);
        asio::error_code ignored;
        to_child.close(ignored);
    }

    // Closes the server's input (a server ends on that) once the I/O thread gets
    // to it; what is still queued is not sent.
    void close_input() {
        {
            std::lock_guard lock(mutex);
            input_closed = true;
            outbox.clear();
            outbox_bytes = 0;
        }
        asio::post(io, [self = shared_from_this()] {
            asio::error_code ignored;
            self->to_child.close(ignored);
        });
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
    // The parent's end only: the I/O thread writes as far as the pipe takes, then waits for it.
    if (::fcntl(input.write, F_SETFL, ::fcntl(input.write, F_GETFL) | O_NONBLOCK) != 0)
        throw MCPError(std::string("cannot make a pipe: ") + std::strerror(errno));
    const pid_t pid = spawn(argv, input.read, output.write, server());
    // The child has its own copies; the parent keeps its ends only.
    ::close(Pipe::take(input.read));
    ::close(Pipe::take(output.write));
    channel_ = std::make_shared<Channel>(server(), pid, Pipe::take(input.write), Pipe::take(output.read), io);
    asio::post(io, [channel = channel_] { channel->read_more(); });
}

StdioTransport::~StdioTransport() {
    channel_->end(server() + " is closed");
    channel_->close_input();
    end_child(channel_->pid);
}

json StdioTransport::request(const json& request, std::chrono::milliseconds timeout,
                             const std::shared_ptr<core::CancelToken>& cancel) {
    return core::run_here(request_async(request, timeout, cancel));
}

asio::awaitable<json> StdioTransport::request_async(json request, std::chrono::milliseconds timeout,
                                                    std::shared_ptr<core::CancelToken> cancel) {
    const std::int64_t id = member(request, "id").get<std::int64_t>();
    // Held by this frame too: the transport may go while the call waits.
    const std::shared_ptr<Channel> channel = channel_;
    auto slot = channel->expect(id);
    if (!channel->send(to_text(request), id)) {
        channel->forget(id);
        throw MCPError(channel->why_ended());
    }
    const ReplySlot::End end = co_await slot->wait(core::deadline_after(timeout), cancel);
    if (end == ReplySlot::End::replied) co_return slot->take_reply();
    if (end == ReplySlot::End::failed) throw MCPError(slot->failure());
    channel->forget(id);
    // A request the server has seen may be under way: it may stop working on
    // it. One still queued is simply not sent.
    if (!channel->withdraw(id))
        channel->send(to_text(make_notification("notifications/cancelled", {{"requestId", id}})), std::nullopt);
    throw_unanswered(member(request, "method").get<std::string>(), end == ReplySlot::End::cancelled, timeout);
}

void StdioTransport::notify(const json& notification, std::chrono::milliseconds /*timeout*/) {
    if (!channel_->send(to_text(notification), std::nullopt)) throw MCPError(channel_->why_ended());
}

asio::awaitable<void> StdioTransport::notify_async(json notification, std::chrono::milliseconds timeout) {
    notify(notification, timeout);
    co_return;
}

}  // namespace tovaline::mcp
