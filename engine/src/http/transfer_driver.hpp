#pragma once
// Runs every awaited HTTP exchange of the process on the runtime's I/O thread:
// one libcurl multi handle, driven through its socket interface by asio (each
// socket libcurl names is watched with a descriptor that is never closed here,
// since libcurl owns it; libcurl's timer is a steady_timer). The multi handle
// keeps a cache of open connections that every transfer to the same endpoint
// reuses, and sets no cap on connections per host.
//
// A service of the I/O context, so that a forked child, which gets a context of
// its own, gets a driver of its own too. Touched only on the I/O thread. When
// that thread ends (the runtime stops), every transfer still running ends with
// an error and the handles are cleaned up there.

#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>
#include <asio/steady_timer.hpp>

#include <curl/curl.h>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tovaline::http {

class AsyncTransfer;
class HTTPError;

// What an awaited request reports when the runtime's I/O thread has stopped
// before it could end.
HTTPError runtime_stopped_error();

class TransferDriver : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    // The driver of the context `io` belongs to (any thread).
    static TransferDriver& of(const asio::any_io_executor& io);

    explicit TransferDriver(asio::execution_context& context);
    ~TransferDriver() override;

    // Any thread: has the I/O thread, whose executor is `io`, start `transfer`,
    // unless its caller has been answered by then (a cancellation came first).
    // Once that thread has ended, `transfer` ends at once with an error.
    void submit(std::shared_ptr<AsyncTransfer> transfer, const asio::any_io_executor& io);
    // On the I/O thread: drops `transfer` if it still runs, closing its connection.
    void drop(const std::shared_ptr<AsyncTransfer>& transfer);

private:
    struct Watch;
    struct ThreadExit;

    void shutdown() override;
    // Ends every transfer, running or submitted, with an error and cleans the
    // handles up; a transfer submitted later ends at once.
    void close() noexcept;

    static int on_socket(CURL* easy, curl_socket_t fd, int what, void* user, void* known) noexcept;
    static int on_timer(CURLM* multi, long timeout_ms, void* user) noexcept;

    void start_submitted(const asio::any_io_executor& io);
    void start(const std::shared_ptr<AsyncTransfer>& transfer, const asio::any_io_executor& io);
    void open(const asio::any_io_executor& io);
    void watch(curl_socket_t fd, int what, Watch* known);
    void forget(curl_socket_t fd);
    void arm(const std::shared_ptr<Watch>& watch);
    // Tells libcurl what happened on `fd`, then answers the transfers that ended.
    void act(curl_socket_t fd, int events);
    void finish(CURL* easy, CURLcode result);
    void arm_deadline(const std::shared_ptr<AsyncTransfer>& transfer);
    void end(const std::shared_ptr<AsyncTransfer>& transfer, std::exception_ptr error);
    // Removes the handle (an unfinished transfer's connection closes) and keeps it for reuse.
    void detach(const std::shared_ptr<AsyncTransfer>& transfer) noexcept;
    CURL* take_handle();

    std::mutex submitted_mutex_;  // guards the two that follow
    std::vector<std::shared_ptr<AsyncTransfer>> submitted_;  // not started yet
    bool closed_ = false;

    // The I/O thread's.
    std::optional<asio::any_io_executor> io_;
    CURLM* multi_ = nullptr;
    std::optional<asio::steady_timer> timer_;  // libcurl's
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
    std::unordered_map<CURL*, std::shared_ptr<AsyncTransfer>> running_;
    std::vector<CURL*> idle_handles_;
};

}  // namespace tovaline::http
