#include "connection_sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace tovaline::http {

namespace {

// The port and, when `ip` is given, the address text of an IPv4 or IPv6 socket address.
int port_of(const sockaddr_storage& address, std::string* ip) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        if (ip != nullptr && inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text) != nullptr) *ip = text;
        return ntohs(v4.sin_port);
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        if (ip != nullptr && inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text) != nullptr) *ip = text;
        return ntohs(v6.sin6_port);
    }
    return -1;
}

// Bytes waiting, or the peer's close (a FIN or a reset), on a connection that
// is not waiting for anything.
bool readable(curl_socket_t fd) {
    pollfd wanted{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&wanted, 1, 0) > 0 && wanted.revents != 0;
}

}  // namespace

void ConnectionSockets::opened(curl_socket_t fd) { sockets_[fd] = Socket{}; }

void ConnectionSockets::watched(curl_socket_t fd, bool watched) {
    if (const auto found = sockets_.find(fd); found != sockets_.end()) found->second.watched = watched;
}

int ConnectionSockets::close_socket(void* user, curl_socket_t fd) noexcept {
    static_cast<ConnectionSockets*>(user)->sockets_.erase(fd);
    return ::close(fd);
}

bool ConnectionSockets::learn_addresses(curl_socket_t fd, Socket& socket) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_size = sizeof local;
    socklen_t peer_size = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0)
        return false;
    socket.local_port = port_of(local, nullptr);
    socket.peer_port = port_of(peer, &socket.peer_ip);
    return socket.local_port >= 0 && socket.peer_port >= 0;
}

void ConnectionSockets::before_request(const char* peer_ip, int peer_port, int local_port) noexcept {
    for (auto& [fd, socket] : sockets_) {
        if (socket.local_port < 0 && !learn_addresses(fd, socket)) continue;
        if (socket.local_port != local_port || socket.peer_port != peer_port || socket.peer_ip != peer_ip) continue;
        // Sending on it now fails, and libcurl takes a new connection for the request.
        if (socket.used && !socket.watched && readable(fd)) ::shutdown(fd, SHUT_RDWR);
        socket.used = true;
        return;
    }
}

bool ConnectionSockets::free_descriptors() noexcept {
    try {
        return free_descriptors_ && free_descriptors_();
    } catch (...) {
        return false;  // out of memory as well: the request fails for want of a descriptor
    }
}

}  // namespace tovaline::http
