#include "http/local_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tovaline::http::testing {

namespace {

// Works on a copy, byte by byte; the lambda takes unsigned char so std::tolower never sees a
// negative value for bytes above 127.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Strips spaces and tabs from both ends, and also a CR from the end, so "  text/plain\r" becomes
// "text/plain".
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// Any status not listed still gets a phrase, so respond always writes a three-part status line,
// for example "HTTP/1.1 418 Status".
const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 302: return "Found";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

}  // namespace

// Linear search comparing lowercased names, so "content-length" finds "Content-Length"; a repeated
// header yields only its first value, and an absent one yields nullopt.
std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (lower(key) == lower(name)) return value;
    return std::nullopt;
}

// send may accept fewer bytes than offered, so the loop advances past what went out until nothing
// is left. MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE,
// which would end the test process.
bool Connection::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Reads and discards anything the peer still sends until recv reports the end; the poll timeout is
// the time left, recomputed each round, so a wakeup with nothing to read never stretches the
// limit.
bool Connection::wait_for_peer_close(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd_, POLLIN, 0};
        // A poll timeout or error goes back to the deadline check instead of returning.
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        // Zero means an orderly close; an error from recv also counts as the peer having gone.
        if (got <= 0) return true;
    }
}

bool Connection::respond(int status, std::string_view body,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
    // For respond(200, "hi") the bytes are "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi".
    // Content-Length is always added after the caller's headers, and the body is not written if
    // the head failed.
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    return write(head) && write(body);
}

// Ends both directions but keeps the descriptor open; the LocalServer destructor closes it.
void Connection::close() { ::shutdown(fd_, SHUT_RDWR); }

// Port 0 lets the kernel choose a free port, which getsockname then reads back into port. Throws
// std::runtime_error if the socket cannot be made, bound or set listening.
int listen_on_loopback(int backlog, int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0)
        throw std::runtime_error("bind/listen failed");
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

LocalServer::LocalServer(Handler handler) : handler_(std::move(handler)) {
    // port_ is set here, before the acceptor starts, so url is valid as soon as the constructor
    // returns; a throw from listen_on_loopback leaves no thread to join.
    listen_fd_ = listen_on_loopback(64, port_);
    acceptor_ = std::thread([this] { accept_loop(); });
}

LocalServer::~LocalServer() {
    // Set before the shutdown so that accept_loop reads the failing accept as a stop rather than
    // retrying.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Joining the acceptor first means no descriptor or thread is added after the sweep below.
    acceptor_.join();
    ::close(listen_fd_);
    {
        std::lock_guard lock(mutex_);
        // Shutting each connection wakes a serve or handler blocked in recv or poll, so the joins
        // that follow can finish.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& thread : threads_) thread.join();
    // Closed only after every serve thread has returned, so none of them can still be using these
    // numbers.
    for (int fd : open_fds_) ::close(fd);
}

std::string LocalServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void LocalServer::accept_loop() {
    while (!stopping_) {
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        // A failed accept while the server runs is retried; once stopping_ is set it ends the
        // loop.
        if (fd < 0) {
            if (stopping_) return;
            continue;
        }
        ++accepted_;
        // mutex_ guards open_fds_ and threads_, which the destructor also reads.
        std::lock_guard lock(mutex_);
        open_fds_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

void LocalServer::serve(int fd) {
    // Bytes read past the end of one request stay here and begin the next one.
    std::string buffer;
    char chunk[65536];
    Connection connection(fd);
    for (;;) {
        std::size_t head_end;
        // Reads until the blank line closing the head; end of stream or an error, even halfway
        // through a head, ends the connection.
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0) goto done;
            buffer.append(chunk, static_cast<std::size_t>(got));
        }
        ReceivedRequest request;
        {
            // head stops before the CRLFCRLF. For "POST /v1/x HTTP/1.1" the method is "POST" and
            // the target "/v1/x", the text between the two spaces.
            std::string_view head(buffer.data(), head_end);
            const auto line_end = head.find("\r\n");
            std::string_view line = head.substr(0, line_end);
            const auto first_space = line.find(' ');
            const auto second_space = line.find(' ', first_space + 1);
            request.method = std::string(line.substr(0, first_space));
            request.target = std::string(line.substr(first_space + 1, second_space - first_space - 1));
            // A head holding only the request line has no headers.
            std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
            while (!rest.empty()) {
                const auto end = rest.find("\r\n");
                const std::string_view header_line = rest.substr(0, end);
                const auto colon = header_line.find(':');
                if (colon != std::string_view::npos)
                    request.headers.emplace_back(std::string(trim(header_line.substr(0, colon))),
                                                 std::string(trim(header_line.substr(colon + 1))));
                if (end == std::string_view::npos) break;
                rest.remove_prefix(end + 2);
            }
        }
        std::size_t length = 0;
        // With no Content-Length the body is empty; Transfer-Encoding is not read.
        if (auto value = request.header("Content-Length")) length = std::stoul(*value);
        // Removes the head and its four-byte terminator, leaving any body bytes already read at
        // the front.
        buffer.erase(0, head_end + 4);
        while (buffer.size() < length) {
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0) goto done;
            buffer.append(chunk, static_cast<std::size_t>(got));
        }
        // Bytes beyond length stay in buffer as the start of the next request.
        request.body = buffer.substr(0, length);
        buffer.erase(0, length);
        // The handler runs on this connection's thread and may block; the next request is not
        // parsed until it returns.
        handler_(request, connection);
    }
done:
    // The descriptor stays registered until the server goes, so shutdown() in the
    // destructor never reaches a number the system has handed out again.
    ::shutdown(fd, SHUT_RDWR);
}

OpenStreamServer::OpenStreamServer(std::string headers)
    : server_([this, headers = std::move(headers)](const ReceivedRequest&, Connection& connection) {
          // "5" is the hex length of "first"; no closing zero-length chunk follows, so the client
          // sees a body still open.
          connection.write("HTTP/1.1 200 OK\r\n" + headers + "Transfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
          closed_.set_value(connection.wait_for_peer_close(std::chrono::seconds(10)));
      }) {}

bool OpenStreamServer::client_closed() {
    // A promise's future can be taken only once, so client_closed is meant to be called once per
    // server. False if the handler has not reported within ten seconds, or reported that the wait
    // ran out.
    auto closed = closed_.get_future();
    return closed.wait_for(std::chrono::seconds(10)) == std::future_status::ready && closed.get();
}

}  // namespace tovaline::http::testing
