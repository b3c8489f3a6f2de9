#include "websocket_host_lookup.hpp"

#include "tovaline/core/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace tovaline::http {

namespace net = boost::asio;
using tcp = net::ip::tcp;

struct HostLookup::Pending {
    // Shared with the helper thread.
    std::mutex mutex;
    net::io_context* io = nullptr;  // where the answer goes; null once given up

    // The connection's thread only.
    Handler handler;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;

    // On the I/O context: hands the answer on, unless the lookup was given up meanwhile.
    void finish(const boost::system::error_code& ec, const Endpoints& endpoints) {
        if (!handler) return;
        Handler done = std::move(handler);
        handler = nullptr;
        work.reset();
        done(ec, endpoints);
    }
};

// The lookup on a helper thread. It answers once: with the system's answer, or
// with operation_aborted when the runtime drops it unstarted (it is stopping).
struct HostLookup::Job {
    std::shared_ptr<Pending> pending;
    std::string host;
    std::string port;
    bool answered = false;

    ~Job() {
        if (!answered) answer(net::error::operation_aborted, {});
    }

    void run() {
        boost::system::error_code ec;
        Endpoints endpoints;
        try {
            // A resolver of its own: the blocking lookup happens right here.
            net::io_context scratch;
            tcp::resolver resolver(scratch);
            endpoints = resolver.resolve(host, port, ec);
        } catch (const std::exception&) {
            ec = net::error::no_memory;
        }
        answer(ec, endpoints);
    }

    void answer(const boost::system::error_code& ec, const Endpoints& endpoints) noexcept {
        answered = true;
        std::lock_guard lock(pending->mutex);
        if (pending->io == nullptr) return;
        try {
            net::post(*pending->io, [pending = pending, ec, endpoints] { pending->finish(ec, endpoints); });
        } catch (const std::exception&) {
            // No memory for the answer: the connection's deadline or cancel ends its wait.
        }
    }
};

HostLookup::~HostLookup() { give_up(); }

void HostLookup::async_lookup(const std::string& host, const std::string& port, Handler on_done) {
    give_up();
    auto pending = std::make_shared<Pending>();
    pending->io = &io_;
    pending->handler = std::move(on_done);
    pending->work.emplace(io_.get_executor());
    pending_ = pending;
    // An address needs no name servers: no helper thread is taken for it.
    boost::system::error_code not_address;
    const net::ip::address address = net::ip::make_address(host, not_address);
    std::uint16_t port_number = 0;
    const auto [end, failed] = std::from_chars(port.data(), port.data() + port.size(), port_number);
    if (!not_address && failed == std::errc() && end == port.data() + port.size()) {
        Endpoints endpoints = Endpoints::create(tcp::endpoint(address, port_number), host, port);
        net::post(io_, [pending = std::move(pending), endpoints = std::move(endpoints)] {
            pending->finish({}, endpoints);
        });
        return;
    }
    auto job = std::make_shared<Job>();
    job->pending = std::move(pending);
    job->host = host;
    job->port = port;
    core::Runtime::instance().helpers().post([job] { job->run(); }, std::chrono::steady_clock::now());
}

void HostLookup::cancel() {
    if (!pending_ || !pending_->handler) return give_up();
    net::post(io_, [done = std::move(pending_->handler)] { done(net::error::operation_aborted, {}); });
    give_up();
}

void HostLookup::give_up() {
    if (!pending_) return;
    {
        std::lock_guard lock(pending_->mutex);
        pending_->io = nullptr;
    }
    pending_->handler = nullptr;
    pending_->work.reset();
    pending_.reset();
}

}  // namespace tovaline::http
