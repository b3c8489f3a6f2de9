#pragma once
// The sockets of one libcurl multi handle's connections, so that a request
// about to go out on a kept-alive connection can first be checked for bytes
// the server wrote while the connection sat idle.
//
// Such bytes are never this request's reply: a response the server sent
// unasked, or its own close ("408 Request Timeout" and "Connection: close").
// libcurl counts a readable idle connection as alive and would send the
// request on it, and every later reply on that connection would then belong
// to the request before it. So a reused connection that is readable (bytes
// waiting, or closed by the peer) when the request is about to be sent is shut
// down here: sending then fails at once, and libcurl retries the request on a
// new connection (it does so for any reused connection that fails before a
// byte of the reply came). A fresh connection is never checked: nothing was
// asked on it yet.
//
// What is left: bytes that arrive between this check and the moment the server
// reads the request are still taken for its reply. A server that writes on an
// idle connection at the very instant the client reuses it cannot be told apart
// from one that answers.
//
// One instance per multi handle, touched only by the thread that drives that
// handle (libcurl calls these callbacks from it). It must outlive the handle:
// closing the handle closes its connections through `close_socket`.

#include <curl/curl.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

namespace tovaline::http {

class ConnectionSockets {
public:
    ConnectionSockets() = default;
    ConnectionSockets(const ConnectionSockets&) = delete;
    ConnectionSockets& operator=(const ConnectionSockets&) = delete;

    // A socket libcurl asked for was opened as `fd`.
    void opened(curl_socket_t fd);
    // libcurl watches `fd` for a transfer (or no longer does). A connection
    // watched is in use: an HTTP/2 connection carries other transfers' replies,
    // and bytes waiting on it are theirs.
    void watched(curl_socket_t fd, bool watched);
    // CURLOPT_CLOSESOCKETFUNCTION, with this record as its data.
    static int close_socket(void* user, curl_socket_t fd) noexcept;
    // Just before a request goes out on the connection between the local
    // `local_port` and `peer_ip`:`peer_port` (what CURLOPT_PREREQFUNCTION is
    // told): shuts that connection down if it was used before and is readable.
    void before_request(const char* peer_ip, int peer_port, int local_port) noexcept;

    // What closes idle connections kept elsewhere when a socket could not be
    // opened for want of a descriptor: true when it closed any.
    void on_shortage(std::function<bool()> free_descriptors) { free_descriptors_ = std::move(free_descriptors); }
    // No descriptor was left for a socket: true when room was made (the socket
    // is worth trying once more).
    bool free_descriptors() noexcept;

private:
    struct Socket {
        int local_port = -1;  // -1 until known (once connected)
        int peer_port = -1;
        std::string peer_ip;
        bool used = false;  // a request went out on it
        bool watched = false;
    };

    // Fills in `socket`'s addresses; false while it is not connected.
    static bool learn_addresses(curl_socket_t fd, Socket& socket);

    std::unordered_map<curl_socket_t, Socket> sockets_;
    std::function<bool()> free_descriptors_;
};

}  // namespace tovaline::http
