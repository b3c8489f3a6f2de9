#pragma once
// Runs every awaited HTTP exchange of the process on the runtime's I/O thread:
// libcurl multi handles, driven through their socket interface by asio (each
// socket libcurl names is watched with a descriptor that is never closed here,
// since libcurl owns it; each handle's timer is a steady_timer). A multi handle
// keeps a cache of open connections that the transfers it runs to the same
// endpoint reuse. It sets no cap on the connections its transfers have open at
// once, but keeps only a few once they end, and a handle that has run nothing
// for a while is closed with all of its connections (docs/architecture.md,
// "Limits at scale").
//
// Why more than one multi handle: libcurl walks every connection a handle has
// to a host when a transfer to it starts (looking for one to reuse), when one
// is handed back to the cache and when a transfer is removed, so with
// thousands open to one host each transfer costs time in proportion to all of
// them. A handle (a shard) therefore runs at most a few hundred transfers at
// once, and a transfer goes to the first shard with room: while few are in
// flight they all share the first shard and its cache, and a burst spreads
// over as many shards as it needs, each walk bounded by one shard's
// connections. The shards share one cache of resolved names.
//
// A service of the I/O context, so that a forked child, which gets a context of
// its own, gets a driver of its own too; its timers and descriptors go in
// shutdown(), before the services they use. Touched only on the I/O thread. When
// that thread ends (the runtime stops), every transfer still running ends with
// an error and the handles are cleaned up there.

#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>
#include <asio/steady_timer.hpp>

#include <curl/curl.h>

#include <chrono>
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
    // Any thread: has the I/O thread whose executor is `io` close the blocking
    // clients' idle handles as they come due (client_handles.hpp), for as long
    // as any are left.
    static void sweep_client_handles(const asio::any_io_executor& io);

private:
    struct Shard;
    struct Watch;
    struct ThreadExit;
    using Watches = std::unordered_map<curl_socket_t, std::shared_ptr<Watch>>;
    struct Running {
        std::shared_ptr<AsyncTransfer> transfer;
        Shard* shard;
    };

    void shutdown() override;
    // Ends every transfer, running or submitted, with an error and cleans the
    // handles up; a transfer submitted later ends at once.
    void close() noexcept;

    static int on_socket(CURL* easy, curl_socket_t fd, int what, void* user, void* known) noexcept;
    static int on_timer(CURLM* multi, long timeout_ms, void* user) noexcept;

    void start_submitted(const asio::any_io_executor& io);
    void start(const std::shared_ptr<AsyncTransfer>& transfer, const asio::any_io_executor& io);
    // On the first start: takes the I/O thread's executor, makes the shared name cache and
    // hears when that thread ends.
    void open(const asio::any_io_executor& io);
    // The first shard that has room for one more transfer, opened if none has.
    Shard& shard_with_room();
    void watch(Shard& shard, CURL* easy, curl_socket_t fd, int what, Watch* known);
    void forget(Watches::iterator found);
    void arm(const std::shared_ptr<Watch>& watch);
    // Tells `shard`'s libcurl what happened on `fd`, then answers the transfers that ended.
    void act(Shard& shard, curl_socket_t fd, int events);
    // Bytes came for `easy`'s transfer: its idle timeout counts from now.
    void heard_from(CURL* easy);
    // Waits, unless a wait that ends no later is pending, until the shard idle
    // the longest has been idle kIdleConnectionAge or the blocking clients'
    // next idle handle is due, then closes what is due.
    void sweep_later();
    // Closes `shard`'s handle and connections; the next transfer given to it makes a new one.
    void retire(Shard& shard) noexcept;
    // No descriptor was left for a socket of `shard`'s: closes every other
    // shard that runs nothing and the blocking clients' idle handles; true
    // when it closed any.
    bool make_room(const Shard& shard) noexcept;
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
    // One cache of resolved names for every shard, as one handle had: a burst
    // that opens new shards resolves the host once, not once per shard.
    CURLSH* names_ = nullptr;
    std::vector<std::unique_ptr<Shard>> shards_;  // kept until shutdown(): handlers may name them
    std::optional<asio::steady_timer> sweep_;  // closes shards and client handles idle too long
    bool sweeping_ = false;                    // a wait of `sweep_` is pending
    // When the blocking clients' next idle handle is due; max() when none is idle.
    std::chrono::steady_clock::time_point client_handles_due_ = std::chrono::steady_clock::time_point::max();
    // Keyed by descriptor across shards: a number one shard's socket had may
    // come back as another shard's socket.
    Watches watches_;
    std::unordered_map<CURL*, Running> running_;
    std::vector<CURL*> idle_handles_;
};

}  // namespace tovaline::http
