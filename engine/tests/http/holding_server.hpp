#pragma once
// An HTTP/1.1 server on 127.0.0.1 for thousands of connections at once, all on
// one thread (poll): it reads each request whole and holds it unanswered, so a
// test can have many requests in flight and see what the client does with
// them. It counts the requests it holds and the connections the client
// closed; from answer_when_held(k) on, once k requests are held it answers
// every one (and each later one at once) with 200 "ok".

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace tovaline::http::testing {

class HoldingServer {
public:
    HoldingServer();
    ~HoldingServer();
    HoldingServer(const HoldingServer&) = delete;
    HoldingServer& operator=(const HoldingServer&) = delete;

    std::string url(std::string_view path = "/") const;

    void answer_when_held(std::size_t held);

    // Wait, at most `limit`, until that many requests were held at once (or
    // connections closed by the client); false when the time ran out first.
    bool wait_for_held(std::size_t count, std::chrono::milliseconds limit);
    bool wait_for_closed(std::size_t count, std::chrono::milliseconds limit);

    std::size_t most_held() const;
    std::size_t closed() const;

private:
    struct Peer;
    void serve();

    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};  // a byte on it ends serve()
    int port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t answer_at_ = 0;  // 0: never answer
    std::size_t most_held_ = 0;
    std::size_t closed_ = 0;
    std::thread thread_;
};

// Raises this process's open-file limit to at least `count` descriptors, as far
// as its hard limit allows; false when that is not far enough.
bool allow_open_files(std::size_t count);

}  // namespace tovaline::http::testing
