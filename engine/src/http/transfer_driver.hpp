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

    // On the I/O thread, whose executor is `io`: starts `transfer`, unless its
    // caller has been answered already (a cancellation came first).
    void start(const std::shared_ptr<AsyncTransfer>& transfer, const asio::any_io_executor& io);
    // On the I/O thread: drops `transfer` if it still runs, closing its connection.
    void drop(const std::shared_ptr<AsyncTransfer>& transfer);

private:
    struct Watch;
    struct ThreadExit;

    void shutdown() override;
    // Ends every transfer with an error and cleans the handles up; later starts fail.
    void close() noexcept;

    static int on_socket(CURL* easy, curl_socket_t fd, int what, void* user, void* known) noexcept;
    static int on_timer(CURLM* multi, long timeout_ms, void* user) noexcept;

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

    std::optional<asio::any_io_executor> io_;
    CURLM* multi_ = nullptr;
    bool closed_ = false;
    std::optional<asio::steady_timer> timer_;  // libcurl's
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
    std::unordered_map<CURL*, std::shared_ptr<AsyncTransfer>> running_;
    std::vector<CURL*> idle_handles_;
};

}  // namespace tovaline::http
