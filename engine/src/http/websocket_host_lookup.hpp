#pragma once
// The host-name lookup of a WebSocket connection, waited for on the connection's
// own I/O context. The system's lookup holds its thread for as long as the name
// servers take (seconds per try, retries included) and nothing interrupts it, so
// it runs on one of the runtime's helper threads while the connection's thread
// waits on its I/O context, where a cancel or a deadline ends the wait at once.
// A lookup given up on finishes on its helper thread and its answer is dropped.
// A host given as an address is answered on the I/O context without a lookup.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string>

namespace tovaline::http {

class HostLookup {
public:
    using Endpoints = boost::asio::ip::tcp::resolver::results_type;
    using Handler = std::function<void(const boost::system::error_code&, const Endpoints&)>;

    explicit HostLookup(boost::asio::io_context& io) : io_(io) {}
    ~HostLookup();  // gives up a lookup in flight without calling its handler
    HostLookup(const HostLookup&) = delete;
    HostLookup& operator=(const HostLookup&) = delete;

    // Looks `host` up for `port`. `on_done` runs on the I/O context with the
    // endpoints or the lookup's error; until then the context has work. One
    // lookup at a time.
    void async_lookup(const std::string& host, const std::string& port, Handler on_done);

    // Ends the lookup in flight, if any: its handler runs on the I/O context
    // with operation_aborted, whatever the helper thread is still doing.
    void cancel();

private:
    struct Pending;
    struct Job;

    void give_up();

    boost::asio::io_context& io_;
    std::shared_ptr<Pending> pending_;
};

}  // namespace tovaline::http
