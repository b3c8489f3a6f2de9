#include "websocket_client.hpp"

#include "socket_shortage.hpp"
#include "websocket_host_lookup.hpp"
#include "websocket_negotiation.hpp"
#include "websocket_wire_scan.hpp"

#include "tovaline/core/cancel_token.hpp"
#include "tovaline/core/deadline.hpp"
#include "tovaline/core/fork_safe_mutex.hpp"
#include "tovaline/core/runtime.hpp"
#include "tovaline/http/endpoint.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/x509_vfy.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <stop_token>
#include <variant>
#include <vector>

namespace tovaline::http {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxIdleConnections = 4;
constexpr std::size_t kReadChunkBytes = 16 * 1024;
// Most reply messages read ahead of the sink: a server sending empty messages
// (two bytes each on the wire, none against the reply's bound) could otherwise
// grow a batch for as long as it kept sending.
constexpr std::size_t kMaxBatchMessages = 1024;

std::string millis_text(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

// The layer between the WebSocket stream and the transport: every received byte
// passes a WireScan before the WebSocket library sees it.
template <class Next>
class ScannedStream {
public:
    using next_layer_type = Next;
    using executor_type = typename Next::executor_type;

    template <class... Args>
    explicit ScannedStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }

    void start_scan(std::uint64_t max_head_bytes, std::uint64_t max_frame_payload_bytes) {
        scan_.emplace(max_head_bytes, max_frame_payload_bytes);
    }
    WireScan::Refusal refusal() const noexcept { return scan_ ? scan_->refusal() : WireScan::Refusal::none; }
    // True when the whole of the next message after the first `messages_read`
    // has been received: reading it waits for nothing.
    bool next_message_received(std::uint64_t messages_read) const noexcept {
        return scan_ && scan_->messages_received() > messages_read;
    }
    // True when every complete message received was taken, nothing is held
    // here and nothing came after the last message, which the library could
    // hold: not even the start of another one or a control frame (a close).
    bool drained(std::uint64_t messages_taken) const noexcept {
        return scan_ && ready_.empty() && scan_->at_message_end() && scan_->messages_seen() == messages_taken;
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return net::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](auto handler, const Buffers& into) { read(into, std::move(handler)); }, token, buffers);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    bool refused() const noexcept { return refusal() != WireScan::Refusal::none; }

    template <class Buffers, class Handler>
    void read(const Buffers& into, Handler handler) {
        if (!ready_.empty() || refused()) {
            net::post(get_executor(), [this, into, handler = std::move(handler)]() mutable {
                deliver(into, std::move(handler), {});
            });
            return;
        }
        next_.async_read_some(net::buffer(incoming_), [this, into, handler = std::move(handler)](
                                                          beast::error_code ec, std::size_t bytes) mutable {
            if (bytes > 0) scan_->scan(std::string_view(incoming_.data(), bytes), ready_);
            if (ready_.empty() && !ec && !refused()) return read(into, std::move(handler));
            deliver(into, std::move(handler), ec);
        });
    }

    template <class Buffers, class Handler>
    void deliver(const Buffers& into, Handler&& handler, beast::error_code ec) {
        if (refused()) return std::move(handler)(make_error_code(net::error::message_size), std::size_t{0});
        if (ready_.empty()) return std::move(handler)(ec, std::size_t{0});
        const std::size_t copied = net::buffer_copy(into, net::buffer(ready_));
        ready_.erase(0, copied);
        std::move(handler)(beast::error_code{}, copied);
    }

    Next next_;
    std::optional<WireScan> scan_;
    std::array<char, 64 * 1024> incoming_{};
    std::string ready_;  // scanned bytes the library has not taken yet
};

// The connection under the scan: TCP, with or without TLS, chosen when the
// connection is made. One type for both, so the WebSocket library's code is
// compiled once, not once per scheme (an eighth of this file's compile time).
class Transport {
public:
    using TlsStream = beast::ssl_stream<beast::tcp_stream>;
    using next_layer_type = beast::tcp_stream;
    using executor_type = beast::tcp_stream::executor_type;

    explicit Transport(net::io_context& io) : stream_(std::in_place_type<beast::tcp_stream>, io) {}
    Transport(net::io_context& io, net::ssl::context& tls) : stream_(std::in_place_type<TlsStream>, io, tls) {}

    bool is_tls() const noexcept { return std::holds_alternative<TlsStream>(stream_); }
    // Only for a TLS connection.
    TlsStream& tls() noexcept { return *std::get_if<TlsStream>(&stream_); }

    // The TCP stream (under TLS, if any): what beast::get_lowest_layer finds.
    beast::tcp_stream& next_layer() noexcept {
        return is_tls() ? tls().next_layer() : *std::get_if<beast::tcp_stream>(&stream_);
    }
    executor_type get_executor() noexcept { return next_layer().get_executor(); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return initiate(buffers, std::forward<Token>(token), [](auto& stream, const Buffers& into, auto handler) {
            stream.async_read_some(into, std::move(handler));
        });
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return initiate(buffers, std::forward<Token>(token), [](auto& stream, const Buffers& from, auto handler) {
            stream.async_write_some(from, std::move(handler));
        });
    }

private:
    // Starts `operation(stream, buffers, handler)` on the stream that carries
    // the bytes: TLS, or TCP.
    template <class Buffers, class Token, class Operation>
    auto initiate(const Buffers& buffers, Token&& token, Operation operation) {
        return net::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this, operation](auto handler, const Buffers& on) {
                if (is_tls()) return operation(tls(), on, std::move(handler));
                operation(next_layer(), on, std::move(handler));
            },
            token, buffers);
    }

    std::variant<beast::tcp_stream, TlsStream> stream_;
};

// The WebSocket library ends a connection (after the close frame it sent, for
// a server that broke the protocol or closed) through these. The client closes
// its socket at once instead of waiting for the server to close its side: a
// faulty server may keep it open for as long as it likes, and a client's
// connection has nothing left to receive once it ends.
template <class Next>
void teardown(beast::role_type, ScannedStream<Next>& stream, beast::error_code& ec) {
    beast::get_lowest_layer(stream.next_layer()).socket().close(ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type, ScannedStream<Next>& stream, Handler&& handler) {
    beast::error_code ec;
    beast::get_lowest_layer(stream.next_layer()).socket().close(ec);
    net::post(stream.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), ec));
}

// The clock and cancellation of one exchange.
struct Budget {
    Clock::time_point overall = Clock::time_point::max();
    std::chrono::milliseconds idle{0};
    Clock::time_point progress = Clock::now();  // the last reply data (or the start)

    Clock::time_point deadline() const {
        return idle.count() > 0 ? std::min(overall, progress + idle) : overall;
    }
};

std::string connect_failure(const beast::error_code& ec) {
    if (ec.category() == boost::system::system_category())
        if (auto shortage = no_socket_text(ec.value())) return std::move(*shortage);
    if (ec == net::error::connection_refused) return "connection refused";
    if (ec == net::error::host_unreachable || ec == net::error::network_unreachable) return "host unreachable";
    return "could not connect";
}

bool tls_verification_failed(const beast::error_code& ec) {
    return ec.category() == net::error::get_ssl_category() &&
           ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED;
}

// How one operation on a connection ended.
struct Outcome {
    beast::error_code error;
    std::size_t bytes = 0;
};

// One connection. Its I/O runs on the runtime's Boost.Asio thread: every
// operation is started there, and its outcome is handed to the awaiting
// coroutine on that coroutine's executor, which reads the reply and runs the
// sink. Between operations the I/O thread touches the connection only to
// abort it (a cancel or a deadline), which closes the socket; what the abort
// tells the awaiting side it tells through atomics.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    virtual ~Connection() = default;

    // Opens the connection if it is not open yet, sends the message and reads the
    // reply. Returns the handshake's status (101, or the server's refusal). The
    // arguments outlive the exchange: its caller awaits it.
    virtual asio::awaitable<HTTPResponse> exchange(const WebSocketRequest& request, const URLParts& url,
                                                   const WebSocketClient::MessageSink& on_message,
                                                   const std::shared_ptr<core::CancelToken>& cancel) = 0;

    // False when the server closed or wrote to an idle connection (it is not
    // reused then).
    virtual bool idle_and_healthy() = 0;
};

class BasicConnection final : public Connection {
public:
    // A TLS connection (wss) with `tls`, a plain one (ws) without.
    BasicConnection(net::io_context& io, net::ssl::context* tls)
        : io_(io), stream_(tls ? Stream(io, *tls) : Stream(io)), lookup_(io), timer_(io) {}

    asio::awaitable<HTTPResponse> exchange(const WebSocketRequest& request, const URLParts& url,
                                           const WebSocketClient::MessageSink& on_message,
                                           const std::shared_ptr<core::CancelToken>& cancel) override {
        // Settled again only once this exchange has read its whole reply and
        // no stop has touched the connection: a sink that throws, a refused
        // upgrade or any failure leaves it unsettled, and it is not reused.
        settled_ = false;
        budget_ = Budget{};
        if (request.timeout.count() > 0) budget_.overall = core::deadline_after(request.timeout);
        budget_.idle = request.idle_timeout;
        request_ = &request;
        // Cancelling aborts the connection on the I/O thread; the callback only posts.
        std::optional<std::stop_callback<std::function<void()>>> on_cancel;
        if (cancel)
            on_cancel.emplace(cancel->stop_token(),
                              std::function<void()>([this, token = cancel.get()] { stop(token->reason()); }));
        if (cancel && cancel->is_cancelled()) throw HTTPCancelled("WebSocket request cancelled", cancel->reason());

        if (!open_) {
            HTTPResponse refused = co_await open(request, url);
            if (refused.status != 101) co_return refused;
        }
        check(co_await run([this, &request](auto done) {
            stream_.read_message_max(request.max_message_payload_bytes);
            stream_.text(true);
            stream_.async_write(net::buffer(request.message), std::move(done));
        }),
              "sending the request");

        reply_bytes_ = 0;
        for (bool complete = false; !complete;) {
            const Outcome read = co_await run([this](auto done) {
                batch_.clear();
                batch_ends_.clear();
                read_messages(std::move(done));
            });
            for (std::size_t i = 0, begin = 0; i < batch_ends_.size() && !complete; begin = batch_ends_[i++]) {
                ++messages_taken_;
                complete = on_message(std::string_view(batch_).substr(begin, batch_ends_[i] - begin));
            }
            if (complete) break;
            if (reply_too_large_)
                throw HTTPError(HTTPError::Kind::too_large,
                                "WebSocket reply exceeds " + std::to_string(request.max_response_bytes) + " bytes");
            check(read, "reading the reply");
        }
        on_cancel.reset();
        // A cancel that came just before its callback went away posted an abort:
        // let it run before the connection is handed on (it is not reused then).
        co_await on_io_thread([](auto done) { done(beast::error_code{}); }, Clock::time_point::max());
        settled_ = true;
        HTTPResponse response;
        response.status = 101;
        co_return response;
    }

    bool idle_and_healthy() override {
        // A connection an abort touched stays unusable whenever the abort came:
        // broken_ is never cleared, so a stop heard after the reply was read
        // keeps the connection from the pool.
        if (!settled_ || broken_ || aborted_ || !open_) return false;
        // An idle connection has nothing to read, neither buffered nor on the
        // socket: anything there is a close, or bytes the next call would take
        // for its own reply.
        if (!stream_.next_layer().drained(messages_taken_)) return false;
        if (is_tls() && SSL_pending(stream_.next_layer().next_layer().tls().native_handle()) > 0) return false;
        pollfd watch{beast::get_lowest_layer(stream_).socket().native_handle(), POLLIN, 0};
        return ::poll(&watch, 1, 0) == 0;
    }

private:
    using Stream = websocket::stream<ScannedStream<Transport>>;

    bool is_tls() { return stream_.next_layer().next_layer().is_tls(); }

    asio::awaitable<HTTPResponse> open(const WebSocketRequest& request, const URLParts& url) {
        HostLookup::Endpoints endpoints;
        Outcome done_with = co_await run([&](auto done) {
            // The lookup keeps its handler in a std::function, which must be copyable.
            lookup_.async_lookup(url.host, url.port,
                                 [done = std::make_shared<decltype(done)>(std::move(done)), &endpoints](
                                     const beast::error_code& error, const HostLookup::Endpoints& found) {
                                     endpoints = found;
                                     (*done)(error);
                                 });
        });
        check_interrupted();
        if (done_with.error) throw HTTPError(HTTPError::Kind::transport, "WebSocket could not resolve the host");
        done_with = co_await run([&](auto done) {
            auto& socket = beast::get_lowest_layer(stream_);
            // Opened here first: the connect below reports a socket it could
            // not open as aborted, and a process out of descriptors must be
            // told so, not that the server could not be reached.
            beast::error_code opened;
            if (!endpoints.empty()) socket.socket().open(endpoints.begin()->endpoint().protocol(), opened);
            if (opened) return done(opened);
            socket.async_connect(endpoints, [done = std::move(done), &socket](beast::error_code error,
                                                                              const tcp::endpoint&) mutable {
                if (!error) socket.socket().set_option(tcp::no_delay(true), error);
                done(error);
            });
        });
        check_interrupted();
        if (done_with.error)
            throw HTTPError(HTTPError::Kind::transport, "WebSocket connect failed: " + connect_failure(done_with.error));

        if (is_tls()) {
            SSL* ssl = stream_.next_layer().next_layer().tls().native_handle();
            X509_VERIFY_PARAM* verify = SSL_get0_param(ssl);
            beast::error_code not_ip;
            (void)net::ip::make_address(url.host, not_ip);
            const bool checked = not_ip ? X509_VERIFY_PARAM_set1_host(verify, url.host.c_str(), 0) == 1 &&
                                              SSL_set_tlsext_host_name(ssl, url.host.c_str()) == 1
                                        : X509_VERIFY_PARAM_set1_ip_asc(verify, url.host.c_str()) == 1;
            if (!checked) throw HTTPError(HTTPError::Kind::transport, "WebSocket TLS setup failed");
            done_with = co_await run([&](auto done) {
                stream_.next_layer().next_layer().tls().async_handshake(net::ssl::stream_base::client, std::move(done));
            });
            check_interrupted();
            if (done_with.error)
                throw HTTPError(HTTPError::Kind::transport, tls_verification_failed(done_with.error)
                                                                ? "WebSocket TLS certificate verification failed"
                                                                : "WebSocket TLS handshake failed");
        }

        stream_.next_layer().start_scan(request.max_handshake_bytes, request.max_frame_payload_bytes);
        // The stream keeps its decorator: it gets its own copy of the headers.
        stream_.set_option(websocket::stream_base::decorator([headers = request.headers](websocket::request_type& upgrade) {
            upgrade.set(beast::http::field::user_agent, "tovaline_engine");
            for (const auto& [name, value] : headers) upgrade.set(name, value);
        }));
        const bool default_port = url.port == (is_tls() ? "443" : "80");
        const std::string host = (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) +
                                 (default_port ? "" : ":" + url.port);
        websocket::response_type reply;
        done_with = co_await run([&](auto done) { stream_.async_handshake(reply, host, url.target, std::move(done)); });
        if (done_with.error == websocket::error::upgrade_declined || (!done_with.error && reply.result_int() != 101)) {
            HTTPResponse refused;
            refused.status = static_cast<long>(reply.result_int());
            for (const auto& field : reply) refused.headers.emplace_back(field.name_string(), field.value());
            refused.body = reply.body();
            co_return refused;
        }
        check(done_with, "completing the handshake");
        refuse_unoffered(request, reply);
        open_ = true;
        HTTPResponse response;
        response.status = 101;
        co_return response;
    }

    // An upgrade that selected what the client never offered is refused: the
    // client could not speak it.
    void refuse_unoffered(const WebSocketRequest& request, const websocket::response_type& reply) {
        const auto values = [&reply](beast::http::field name) {
            std::vector<std::string_view> found;
            for (auto [it, end] = reply.equal_range(name); it != end; ++it) found.push_back(it->value());
            return found;
        };
        const auto unoffered = unoffered_selection(request.headers, values(beast::http::field::sec_websocket_extensions),
                                                   values(beast::http::field::sec_websocket_protocol), request.secret);
        if (unoffered)
            throw HTTPError(HTTPError::Kind::transport,
                            "WebSocket server selected " + *unoffered + ", which the client did not offer");
    }

    // The I/O thread: reads reply messages into the batch until one is whole and
    // the next has not been received whole yet (so the reading never waits past
    // the end of a reply), the batch is full, the reply's bound is passed or the
    // stream fails.
    // Many messages that came together cost the awaiting side one resumption.
    template <class Done>
    void read_messages(Done done) {
        stream_.async_read_some(net::buffer(chunk_), [this, self = shared_from_this(), done = std::move(done)](
                                                         beast::error_code error, std::size_t bytes) mutable {
            if (bytes > request_->max_response_bytes - reply_bytes_) {
                reply_too_large_ = true;
                return done(beast::error_code{});
            }
            reply_bytes_ += bytes;
            // Moves the idle deadline on; the timer sees it when it fires.
            if (bytes > 0) budget_.progress = Clock::now();
            batch_.append(chunk_.data(), bytes);
            if (error) return done(error);
            if (stream_.is_message_done()) {
                batch_ends_.push_back(batch_.size());
                ++messages_read_;
                if (batch_ends_.size() == kMaxBatchMessages || !stream_.next_layer().next_message_received(messages_read_))
                    return done(beast::error_code{});
            }
            read_messages(std::move(done));
        });
    }

    // One operation, bounded by what is left of the exchange's budget.
    template <class Start>
    asio::awaitable<Outcome> run(Start start) {
        return on_io_thread(std::move(start), budget_.deadline());
    }

    // Calls `start(done)` on the I/O thread, where the operation it starts calls
    // `done(error[, bytes])`; meanwhile the awaiting coroutine is suspended, and
    // resumes on its own executor with the outcome. When `deadline` passes or an
    // asio cancellation arrives first, the connection is aborted and the
    // operation ends with an error.
    template <class Start>
    asio::awaitable<Outcome> on_io_thread(Start start, Clock::time_point deadline) {
        // Named, not a temporary of the co_await expression: g++ 12 destroys such
        // a temporary twice, and this one owns a reference to the connection.
        auto initiate = [this, self = shared_from_this(), start = std::move(start), deadline](auto handler) mutable {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected())
                slot.assign([this, self](asio::cancellation_type) { stop(core::StopReason::cancelled); });
            net::post(io_, [this, self = std::move(self), start = std::move(start), deadline,
                            work = asio::make_work_guard(asio::get_associated_executor(handler)),
                            handler = std::move(handler)]() mutable {
                const std::uint64_t operation = ++operations_;
                in_flight_ = operation;
                arm(deadline, operation);
                start([this, self = std::move(self), work = std::move(work), handler = std::move(handler)](
                          beast::error_code error, std::size_t bytes = 0) mutable {
                    in_flight_ = 0;
                    timer_.cancel();
                    const auto awaiting = work.get_executor();
                    // Work on the awaiting executor until post() has returned: the
                    // handler may run at once, and the executor's owner may destroy
                    // its context when it runs out of work, while post() would
                    // still be waking its thread.
                    const auto posting = asio::make_work_guard(awaiting);
                    asio::post(awaiting, [work = std::move(work), handler = std::move(handler),
                                          outcome = Outcome{error, bytes}]() mutable {
                        auto slot = asio::get_associated_cancellation_slot(handler);
                        if (slot.is_connected()) slot.clear();
                        std::move(handler)(outcome);
                    });
                });
            });
        };
        co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Outcome)>(initiate,
                                                                                             asio::use_awaitable);
    }

    // The I/O thread: aborts the operation in flight when `deadline` passes, or
    // the exchange's budget, if a read moved that on meanwhile (the timer is
    // set again then rather than at every read).
    void arm(Clock::time_point deadline, std::uint64_t operation) {
        if (deadline == Clock::time_point::max()) return;
        timer_.expires_at(deadline);
        timer_.async_wait([this, self = shared_from_this(), operation, deadline](const beast::error_code& error) {
            if (error || in_flight_ != operation || aborted_) return;
            const Clock::time_point now_due = budget_.deadline();
            if (now_due > deadline) return arm(now_due, operation);
            timed_out_ = true;
            abort();
        });
    }

    // Any thread: the exchange is cancelled for `reason`.
    void stop(core::StopReason reason) {
        net::post(io_, [this, self = shared_from_this(), reason] {
            cancelled_reason_ = reason;
            cancelled_ = true;
            abort();
        });
    }

    // The I/O thread: closes the socket (the operation in flight ends with an
    // error) and gives up a host lookup.
    void abort() {
        aborted_ = true;
        broken_ = true;
        lookup_.cancel();
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().close(ignored);
    }

    void check_interrupted() const {
        if (cancelled_) throw HTTPCancelled("WebSocket request cancelled", cancelled_reason_);
        if (timed_out_) {
            const bool stalled = budget_.idle.count() > 0 && budget_.progress + budget_.idle <= budget_.overall;
            throw HTTPError(HTTPError::Kind::timeout,
                            stalled ? "WebSocket server sent no reply data for " + millis_text(budget_.idle)
                                    : "WebSocket request timed out after " + millis_text(request_->timeout));
        }
    }

    // Turns the error of an operation into the engine's account of it.
    void check(const Outcome& outcome, const char* during) {
        const beast::error_code& ec = outcome.error;
        check_interrupted();
        if (!ec) return;
        broken_ = true;
        switch (stream_.next_layer().refusal()) {
            case WireScan::Refusal::handshake_too_large:
                throw HTTPError(HTTPError::Kind::too_large,
                                "WebSocket handshake reply exceeds ws_max_handshake_bytes (" +
                                    std::to_string(request_->max_handshake_bytes) + " bytes)");
            case WireScan::Refusal::frame_too_large:
                throw HTTPError(HTTPError::Kind::too_large,
                                "WebSocket frame exceeds ws_max_frame_payload_bytes (" +
                                    std::to_string(request_->max_frame_payload_bytes) + " bytes)");
            case WireScan::Refusal::none:
                break;
        }
        if (ec == websocket::error::message_too_big)
            throw HTTPError(HTTPError::Kind::too_large, "WebSocket message exceeds ws_max_message_payload_bytes (" +
                                                            std::to_string(request_->max_message_payload_bytes) +
                                                            " bytes)");
        if (ec == websocket::error::closed) {
            const websocket::close_reason& reason = stream_.reason();
            throw WebSocketClosed("WebSocket closed by the server (code " + std::to_string(reason.code) + ")",
                                  std::string(reason.reason.data(), reason.reason.size()));
        }
        if (ec == websocket::error::bad_frame_payload)
            throw HTTPError(HTTPError::Kind::transport, "WebSocket server sent text that is not valid UTF-8");
        if (ec == websocket::condition::protocol_violation)
            throw HTTPError(HTTPError::Kind::transport, "WebSocket server broke the protocol while " +
                                                            std::string(during));
        if (ec == websocket::condition::handshake_failed)
            throw HTTPError(HTTPError::Kind::transport, "WebSocket server did not accept the upgrade");
        const bool http_parse_error = ec.category() == beast::http::make_error_code(beast::http::error::header_limit).category();
        if (http_parse_error && ec != beast::http::error::end_of_stream)
            throw HTTPError(HTTPError::Kind::transport, "WebSocket server sent a malformed handshake reply");
        throw HTTPError(HTTPError::Kind::transport,
                        "WebSocket connection lost while " + std::string(during));
    }

    net::io_context& io_;
    Stream stream_;
    HostLookup lookup_;
    net::steady_timer timer_;  // the I/O thread's
    std::uint64_t operations_ = 0;  // the I/O thread's: operations started
    std::uint64_t in_flight_ = 0;   // the I/O thread's: the operation in flight, or 0
    // The awaiting side's, and the I/O thread's while an operation is in flight.
    const WebSocketRequest* request_ = nullptr;
    Budget budget_;
    std::array<char, kReadChunkBytes> chunk_{};
    // The reply messages read by the last read, one after another, and where
    // each whole one ends (the bytes after the last end begin one not whole yet).
    std::string batch_;
    std::vector<std::size_t> batch_ends_;
    std::uint64_t reply_bytes_ = 0;
    bool reply_too_large_ = false;
    std::uint64_t messages_read_ = 0;   // over the connection's life
    std::uint64_t messages_taken_ = 0;  // by the sink, over the connection's life
    bool open_ = false;
    bool settled_ = false;  // the last exchange read its whole reply, and no stop came
    // Both sides'.
    std::atomic<bool> broken_ = false;  // not to be reused, ever: only set
    std::atomic<bool> aborted_ = false;
    std::atomic<bool> cancelled_ = false;
    std::atomic<core::StopReason> cancelled_reason_ = core::StopReason::cancelled;
    std::atomic<bool> timed_out_ = false;
};

}  // namespace

struct WebSocketClient::Pool {
    // An idle connection, and the process that made it.
    struct Idle {
        std::string url;
        std::shared_ptr<Connection> connection;
        pid_t made_in;
    };

    core::ForkSafeMutex<std::mutex> mutex{"a WebSocket client's connection pool"};
    std::vector<Idle> idle;  // with mutex held
    std::optional<net::ssl::context> tls;  // with mutex held

    ~Pool() {
        for (Idle& entry : idle)
            if (entry.made_in != getpid()) abandon(std::move(entry.connection));
    }

    net::ssl::context& tls_context() {
        std::lock_guard lock(mutex);
        if (!tls) {
            tls.emplace(net::ssl::context::tls_client);
            tls->set_default_verify_paths();
            tls->set_verify_mode(net::ssl::verify_peer);
            SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
        }
        return *tls;
    }

    // An idle connection to `url` that is still healthy, or null.
    std::shared_ptr<Connection> take(const std::string& url) {
        std::shared_ptr<Connection> found;
        {
            std::lock_guard lock(mutex);
            const pid_t process = getpid();
            std::erase_if(idle, [process](Idle& entry) {
                if (entry.made_in == process) return false;
                abandon(std::move(entry.connection));
                return true;
            });
            const auto it = std::ranges::find(idle, url, &Idle::url);
            if (it != idle.end()) {
                found = std::move(it->connection);
                idle.erase(it);
            }
        }
        if (found && !found->idle_and_healthy()) found.reset();
        return found;
    }

    void give_back(const std::string& url, std::shared_ptr<Connection> connection) {
        if (!connection->idle_and_healthy()) return;
        std::lock_guard lock(mutex);
        if (idle.size() >= kMaxIdleConnections) idle.erase(idle.begin());
        idle.push_back({url, std::move(connection), getpid()});
    }

    // A connection the parent of this forked process made: its socket, and its
    // place in the parent's event loop, are shared with the parent, which goes
    // on using them, so the child neither closes nor destroys it.
    static void abandon(std::shared_ptr<Connection> connection) {
        static_cast<void>(new std::shared_ptr<Connection>(std::move(connection)));
    }
};

WebSocketClient::WebSocketClient() : pool_(std::make_unique<Pool>()) {}

WebSocketClient::~WebSocketClient() = default;

asio::awaitable<HTTPResponse> WebSocketClient::exchange(WebSocketRequest request, MessageSink on_message,
                                                        std::shared_ptr<core::CancelToken> cancel) const {
    if (cancel && cancel->is_cancelled()) throw HTTPCancelled("WebSocket request cancelled", cancel->reason());
    for (const auto& [name, value] : request.headers) check_header_field(name, value);
    const URLParts url = split_url(request.url, "WebSocket URL");
    if (url.scheme != "ws" && url.scheme != "wss")
        throw std::invalid_argument("WebSocket URL must use ws:// or wss://");
    net::io_context* io = nullptr;
    try {
        io = &core::Runtime::instance().boost_io_context();
    } catch (const std::runtime_error&) {
        throw HTTPError(HTTPError::Kind::transport,
                        "WebSocket request failed: the engine's I/O thread has stopped (the interpreter is exiting)");
    }

    std::shared_ptr<Connection> connection = pool_->take(request.url);
    if (!connection) {
        connection = std::make_shared<BasicConnection>(*io, url.scheme == "wss" ? &pool_->tls_context() : nullptr);
    }
    HTTPResponse response = co_await connection->exchange(request, url, on_message, cancel);
    pool_->give_back(request.url, std::move(connection));
    co_return response;
}

}  // namespace tovaline::http
