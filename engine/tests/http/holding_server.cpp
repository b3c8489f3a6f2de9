/*
 * Runs a poll loop on one thread that serves every peer. The constructor opens a wake pipe and a
 * loopback listener, then starts serve(). serve() watches the pipe, the listener and every
 * accepted peer, and appends each peer's bytes until whole_request sees a complete request, which
 * then counts as held. Counts of held requests and client-closed connections are published under
 * mutex_ and signalled on changed_; the wait methods block on that. Other threads reach the loop
 * only through one byte on the pipe: 1 makes it reread answer_at_, 0 ends it.
 */
#include "http/holding_server.hpp"

#include "http/local_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace tovaline::http::testing {

namespace {

// A fixed 200 reply whose Content-Length of 2 matches its body "ok".
constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";

// Whether `bytes` hold one whole request: its head, and as many body bytes as its Content-Length says.
bool whole_request(const std::string& bytes) {
    const auto head_end = bytes.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    std::size_t length = 0;
    // at points at the CRLF ending the previous line, so each header line starts at at + 2. Only
    // Content-Length is read, case-insensitively. Without it, length stays 0 and the head alone
    // counts as whole.
    for (std::size_t at = bytes.find("\r\n"); at < head_end; at = bytes.find("\r\n", at + 2)) {
        const std::string_view line(bytes.data() + at + 2, bytes.find("\r\n", at + 2) - at - 2);
        if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0)
            length = std::strtoul(std::string(line.substr(15)).c_str(), nullptr, 10);
    }
    // Example: a head whose CRLFCRLF starts at offset 96, with Content-Length 2, needs at least 96
    // + 4 + 2 = 102 bytes.
    return bytes.size() >= head_end + 4 + length;
}

}  // namespace

struct HoldingServer::Peer {
    int fd;
    std::string received;
    // held: a whole request has arrived on this peer and has not been answered yet.
    bool held = false;
};

HoldingServer::HoldingServer() {
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    listen_fd_ = listen_on_loopback(4096, port_);
    // The thread starts last, because it polls the pipe and the listening socket as soon as it
    // runs.
    thread_ = std::thread([this] { serve(); });
}

HoldingServer::~HoldingServer() {
    // A 0 byte makes serve() break out. Joining before the closes keeps the thread from polling
    // descriptors that are already closed.
    const char stop = 0;
    (void)::write(wake_[1], &stop, 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::string HoldingServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HoldingServer::answer_when_held(std::size_t held) {
    {
        std::lock_guard lock(mutex_);
        answer_at_ = held;
    }
    // A 1 byte only wakes poll(), so serve() rereads answer_at_ even when no socket has activity.
    const char look = 1;
    (void)::write(wake_[1], &look, 1);
}

bool HoldingServer::wait_for_held(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // most_held_ is a high-water mark, so this succeeds once the count was ever reached, even if
    // those requests were answered since.
    return changed_.wait_for(lock, limit, [&] { return most_held_ >= count; });
}

bool HoldingServer::wait_for_closed(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return closed_ >= count; });
}

std::size_t HoldingServer::most_held() const {
    std::lock_guard lock(mutex_);
    return most_held_;
}

std::size_t HoldingServer::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void HoldingServer::serve() {
    std::vector<Peer> peers;
    std::size_t held = 0;
    bool answering = false;
    for (;;) {
        // The set is rebuilt on every pass to match peers: index 0 is the pipe, 1 the listener,
        // and index i >= 2 is peers[i - 2].
        std::vector<pollfd> watched{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        for (const Peer& peer : peers) watched.push_back({peer.fd, POLLIN, 0});
        // A failed poll, such as one interrupted by a signal, just starts the next pass.
        if (::poll(watched.data(), watched.size(), -1) < 0) continue;
        if (watched[0].revents != 0) {
            char byte = 0;
            // A byte other than 0 falls through to the rest of the pass, which rechecks answer_at_
            // under the lock.
            if (::read(wake_[0], &byte, 1) == 1 && byte == 0) break;
        }
        if (watched[1].revents & POLLIN) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) peers.push_back({fd, {}, false});
        }
        std::size_t closed_now = 0;
        for (std::size_t i = 2; i < watched.size(); ++i) {
            if (watched[i].revents == 0) continue;
            Peer& peer = peers[i - 2];
            char chunk[16384];
            const ssize_t got = ::recv(peer.fd, chunk, sizeof chunk, 0);
            // 0 means the client closed and a negative value means an error; both count as closed.
            // The fd is marked -1 instead of erasing the peer, so peers[i - 2] stays aligned with
            // watched until the loop ends.
            if (got <= 0) {
                ::close(peer.fd);
                peer.fd = -1;
                if (peer.held) --held;
                ++closed_now;
                continue;
            }
            peer.received.append(chunk, static_cast<std::size_t>(got));
            // A peer turns held once per request, so further bytes of the same request do not
            // count it twice.
            if (!peer.held && whole_request(peer.received)) {
                peer.held = true;
                ++held;
            }
        }
        std::erase_if(peers, [](const Peer& peer) { return peer.fd < 0; });
        {
            std::lock_guard lock(mutex_);
            closed_ += closed_now;
            if (held > most_held_) most_held_ = held;
            // answering latches and is never reset. From then on, each request is answered on the
            // pass that completes it.
            if (answer_at_ != 0 && held >= answer_at_) answering = true;
        }
        changed_.notify_all();
        if (!answering) continue;
        for (Peer& peer : peers) {
            if (!peer.held) continue;
            (void)::send(peer.fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
            peer.held = false;
            // Clearing received lets a second request on the same kept connection be judged on its
            // own bytes.
            peer.received.clear();
            --held;
        }
    }
    for (const Peer& peer : peers) ::close(peer.fd);
}

// Returns true at once if the soft limit already suffices. It returns false when a finite hard
// limit is below count. Otherwise it raises only the soft limit, to exactly count.
bool allow_open_files(std::size_t count) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= count) return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < count) return false;
    limit.rlim_cur = count;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace tovaline::http::testing
