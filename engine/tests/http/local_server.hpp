#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the client's tests. Each connection
// runs on a thread of its own and hands every request it reads to the test's
// handler, which writes whatever bytes it likes back: a whole response, a stream
// in pieces with pauses, nothing at all, or a half response before closing.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tovaline::http::testing {

struct ReceivedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
};

// A listening socket on 127.0.0.1 at a free port, which goes to `port`.
int listen_on_loopback(int backlog, int& port);

class Connection {
public:
    explicit Connection(int fd) : fd_(fd) {}
    // False once the peer has gone.
    bool write(std::string_view bytes);
    // Waits until the peer closes its end (true) or the time runs out (false).
    bool wait_for_peer_close(std::chrono::milliseconds limit);
    // A complete response with a Content-Length.
    bool respond(int status, std::string_view body,
                 const std::vector<std::pair<std::string, std::string>>& headers = {});
    // Ends the connection from the server's side.
    void close();

private:
    int fd_;
};

class LocalServer {
public:
    using Handler = std::function<void(const ReceivedRequest&, Connection&)>;

    explicit LocalServer(Handler handler);
    ~LocalServer();
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    std::string url(std::string_view path = "/") const;
    int connections_accepted() const { return accepted_.load(); }

private:
    void accept_loop();
    void serve(int fd);

    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::vector<int> open_fds_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// A server whose every reply is the head of a chunked 200 (with `headers`, each
// line ending in CRLF) and a first piece "first", kept open until the client
// closes the connection: how a test sees that ending an exchange closes it.
class OpenStreamServer {
public:
    explicit OpenStreamServer(std::string headers = "");
    std::string url() const { return server_.url(); }
    // Whether the client closed the connection (waiting ten seconds at most).
    bool client_closed();

private:
    std::promise<bool> closed_;
    LocalServer server_;
};

}  // namespace tovaline::http::testing
