#include "transfer_driver.hpp"

#include "async_transfer.hpp"
#include "client_handles.hpp"
#include "connection_sockets.hpp"

#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/query.hpp>

#include <chrono>
#include <system_error>
#include <utility>

namespace tovaline::http {

namespace {

// Handles kept for the next transfers once theirs ended: a fresh one costs
// allocations and a download buffer.
constexpr std::size_t kIdleHandles = 64;

// Transfers one multi handle runs at once (transfer_driver.hpp): small enough
// that libcurl's walks of a handle's connections stay cheap, large enough that
// a modest load keeps to the first handle and its cache.
constexpr std::size_t kTransfersPerShard = 256;

// Connections a multi handle keeps open, in use or idle, once its transfers
// have ended: past that, each connection handed back closes the one idle the
// longest. A burst's shards thus fall back to this many each at once, and a
// shard with no transfer for kIdleConnectionAge closes them all.
constexpr long kConnectionsPerShard = 16;

}  // namespace

HTTPError runtime_stopped_error() {
    return HTTPError(HTTPError::Kind::transport,
                     "HTTP request failed: the engine's I/O thread has stopped (the interpreter is exiting)");
}

namespace {

// An error handed to the awaiting side with no copy of it left here. Copies of
// an exception share its message through a count kept inside the C++ runtime,
// which the thread sanitizer does not see: a copy that went on this thread
// after the awaiting side had read the message would look like a race.
std::exception_ptr runtime_stopped() { return std::make_exception_ptr(runtime_stopped_error()); }

}  // namespace

asio::execution_context::id TransferDriver::id;

// One multi handle, the transfers it runs and libcurl's timer for it.
struct TransferDriver::Shard {
    Shard(TransferDriver& owner, const asio::any_io_executor& io) : driver(owner), timer(io) {
        sockets.on_shortage([this] { return driver.make_room(*this); });
        open();
    }
    Shard(const Shard&) = delete;
    Shard& operator=(const Shard&) = delete;

    // Makes the multi handle (again, after close()).
    void open() {
        multi = curl_multi_init();
        if (multi == nullptr) throw HTTPError(HTTPError::Kind::transport, "HTTP client: could not start the transfer");
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, on_socket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, on_timer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kConnectionsPerShard);
    }
    // Cleans the handle up, closing every connection it kept.
    void close() noexcept {
        curl_multi_cleanup(multi);
        multi = nullptr;
        timer.cancel();
        due = Clock::time_point::max();
    }

    // Waits until libcurl's timeout is due (the wait may be pending already).
    void wait_for_timeout();

    TransferDriver& driver;
    CURLM* multi = nullptr;  // null while closed
    ConnectionSockets sockets;  // of the handle's connections
    asio::steady_timer timer;
    // When libcurl wants to hear that its timeout passed; max() when it wants nothing.
    Clock::time_point due = Clock::time_point::max();
    bool waiting = false;  // a wait of `timer` is pending
    std::size_t running = 0;
    Clock::time_point idle_since;  // when `running` last fell to 0
};

// One socket libcurl asked to watch. The descriptor only registers the socket
// with the I/O context; it is released, never closed: libcurl closes it.
struct TransferDriver::Watch {
    Watch(const asio::any_io_executor& io, Shard& owner, curl_socket_t socket)
        : descriptor(io, socket), shard(owner), fd(socket) {}
    ~Watch() { let_go(); }

    void let_go() noexcept {
        gone = true;
        if (descriptor.is_open()) (void)descriptor.release();
    }

    asio::posix::stream_descriptor descriptor;
    Shard& shard;  // whose libcurl named it
    const curl_socket_t fd;
    CURL* easy = nullptr;  // the transfer libcurl named it for
    int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    bool reading = false;
    bool writing = false;
    bool gone = false;  // libcurl is done with it: a wait that completes now is stale
};

// The I/O thread ends only when the runtime stops: its thread-local hook is
// how the driver hears of that, with the context still there.
struct TransferDriver::ThreadExit {
    TransferDriver* driver = nullptr;
    ~ThreadExit() {
        if (driver != nullptr) driver->close();
    }
};

TransferDriver& TransferDriver::of(const asio::any_io_executor& io) {
    return asio::use_service<TransferDriver>(asio::query(io, asio::execution::context_as<asio::execution_context&>));
}

TransferDriver::TransferDriver(asio::execution_context& context) : service(context) {}

TransferDriver::~TransferDriver() { close(); }

void TransferDriver::shutdown() {
    close();
    // The I/O objects this service owns go now, while the services they use
    // are still there: the context destroys the newest services first, and
    // those are made after this one.
    sweep_.reset();
    shards_.clear();
}

void TransferDriver::open(const asio::any_io_executor& io) {
    names_ = curl_share_init();
    if (names_ == nullptr) throw HTTPError(HTTPError::Kind::transport, "HTTP client: could not start the transfer");
    curl_share_setopt(names_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    io_ = io;
    sweep_.emplace(io);
    static thread_local ThreadExit hook;
    hook.driver = this;
}

TransferDriver::Shard& TransferDriver::shard_with_room() {
    for (const auto& shard : shards_) {
        if (shard->running >= kTransfersPerShard) continue;
        if (shard->multi == nullptr) shard->open();
        return *shard;
    }
    return *shards_.emplace_back(std::make_unique<Shard>(*this, *io_));
}

void TransferDriver::close() noexcept {
    std::vector<std::shared_ptr<AsyncTransfer>> never_started;
    {
        std::lock_guard lock(submitted_mutex_);
        if (closed_) return;
        closed_ = true;
        never_started.swap(submitted_);
    }
    for (const auto& transfer : never_started) transfer->settle(runtime_stopped(), {});
    // libcurl is not to call back into what is being taken apart.
    for (const auto& shard : shards_) {
        if (shard->multi == nullptr) continue;
        curl_multi_setopt(shard->multi, CURLMOPT_SOCKETFUNCTION, nullptr);
        curl_multi_setopt(shard->multi, CURLMOPT_TIMERFUNCTION, nullptr);
    }
    for (auto& [fd, watch] : watches_) watch->let_go();
    watches_.clear();
    while (!running_.empty()) {
        const std::shared_ptr<AsyncTransfer> transfer = running_.begin()->second.transfer;
        detach(transfer);
        try {
            transfer->settle(runtime_stopped(), {});
        } catch (...) {
            // Nothing more can be done for it on a thread that is ending.
        }
    }
    for (CURL* easy : idle_handles_) curl_easy_cleanup(easy);
    idle_handles_.clear();
    for (const auto& shard : shards_)
        if (shard->multi != nullptr) shard->close();
    if (sweep_) sweep_->cancel();
    // Last: no handle uses it now.
    if (names_ != nullptr) curl_share_cleanup(names_);
    names_ = nullptr;
}

void TransferDriver::submit(std::shared_ptr<AsyncTransfer> transfer, const asio::any_io_executor& io) {
    bool closed = false;
    bool first = false;
    {
        std::lock_guard lock(submitted_mutex_);
        closed = closed_;
        if (!closed) {
            // One handler starts every transfer submitted until it runs.
            first = submitted_.empty();
            submitted_.push_back(transfer);
        }
    }
    if (closed) {
        transfer->settle(runtime_stopped(), {});
    } else if (first) {
        asio::post(io, [this, io] { start_submitted(io); });
    }
}

void TransferDriver::start_submitted(const asio::any_io_executor& io) {
    std::vector<std::shared_ptr<AsyncTransfer>> submitted;
    {
        std::lock_guard lock(submitted_mutex_);
        submitted.swap(submitted_);
    }
    for (const auto& transfer : submitted) start(transfer, io);
}

void TransferDriver::start(const std::shared_ptr<AsyncTransfer>& transfer, const asio::any_io_executor& io) {
    if (transfer->answered()) return;
    try {
        if (!io_) open(io);
        Shard& shard = shard_with_room();
        CURL* easy = take_handle();
        transfer->exchange().configure(easy, shard.sockets);
        running_.emplace(easy, Running{transfer, &shard});
        transfer->easy = easy;
        if (curl_multi_add_handle(shard.multi, easy) != CURLM_OK) {
            running_.erase(easy);
            transfer->easy = nullptr;
            curl_easy_cleanup(easy);
            throw HTTPError(HTTPError::Kind::transport, "HTTP client: could not start the transfer");
        }
        ++shard.running;
    } catch (...) {
        transfer->settle(std::current_exception(), {});
        return;
    }
    arm_deadline(transfer);
}

void TransferDriver::drop(const std::shared_ptr<AsyncTransfer>& transfer) { detach(transfer); }

CURL* TransferDriver::take_handle() {
    if (!idle_handles_.empty()) {
        CURL* easy = idle_handles_.back();
        idle_handles_.pop_back();
        return easy;
    }
    CURL* easy = curl_easy_init();
    if (easy == nullptr) throw std::bad_alloc();
    // Kept through curl_easy_reset, for as long as the handle lives.
    curl_easy_setopt(easy, CURLOPT_SHARE, names_);
    return easy;
}

void TransferDriver::detach(const std::shared_ptr<AsyncTransfer>& transfer) noexcept {
    CURL* easy = std::exchange(transfer->easy, nullptr);
    if (easy == nullptr) return;
    const auto found = running_.find(easy);
    Shard& shard = *found->second.shard;
    running_.erase(found);
    curl_multi_remove_handle(shard.multi, easy);
    if (--shard.running == 0) {
        shard.idle_since = Clock::now();
        sweep_later();
    }
    transfer->deadline_timer().cancel();
    // Reset at once: the handle points into the exchange, which may go before the handle's next use.
    curl_easy_reset(easy);
    if (idle_handles_.size() < kIdleHandles) {
        idle_handles_.push_back(easy);
    } else {
        curl_easy_cleanup(easy);
    }
}

void TransferDriver::sweep_client_handles(const asio::any_io_executor& io) {
    asio::post(io, [io] {
        TransferDriver& driver = of(io);
        {
            std::lock_guard lock(driver.submitted_mutex_);
            if (driver.closed_) return;
        }
        if (!driver.io_) driver.open(io);
        driver.client_handles_due_ = close_idle_client_handles(false).next_due;
        driver.sweep_later();
    });
}

void TransferDriver::sweep_later() {
    if (!sweep_) return;
    Clock::time_point next = client_handles_due_;
    for (const auto& shard : shards_)
        if (shard->multi != nullptr && shard->running == 0) next = std::min(next, shard->idle_since + kIdleConnectionAge);
    if (next == Clock::time_point::max() || (sweeping_ && sweep_->expiry() <= next)) return;
    sweeping_ = true;
    sweep_->expires_at(next);  // a wait still pending ends as aborted
    sweep_->async_wait([this](const std::error_code& error) {
        if (error) return;  // replaced by a sooner wait, or the driver closed
        sweeping_ = false;
        const auto now = Clock::now();
        for (const auto& shard : shards_)
            if (shard->multi != nullptr && shard->running == 0 && now - shard->idle_since >= kIdleConnectionAge)
                retire(*shard);
        if (client_handles_due_ <= now) client_handles_due_ = close_idle_client_handles(false).next_due;
        sweep_later();
    });
}

void TransferDriver::retire(Shard& shard) noexcept {
    for (auto found = watches_.begin(); found != watches_.end();) {
        if (&found->second->shard == &shard) {
            found->second->let_go();
            found = watches_.erase(found);
        } else {
            ++found;
        }
    }
    shard.close();
}

bool TransferDriver::make_room(const Shard& shard) noexcept {
    bool closed = false;
    for (const auto& other : shards_) {
        if (other.get() == &shard || other->multi == nullptr || other->running != 0) continue;
        retire(*other);
        closed = true;
    }
    try {
        closed = close_idle_client_handles(true).closed || closed;
    } catch (...) {
        // Out of memory too: what was closed above is all the room there is.
    }
    return closed;
}

void TransferDriver::arm_deadline(const std::shared_ptr<AsyncTransfer>& transfer) {
    const auto at = transfer->deadlines().next(transfer->exchange().last_activity());
    if (at == Clock::time_point::max()) return;
    transfer->deadline_timer().expires_at(at);
    transfer->deadline_timer().async_wait([this, transfer](const std::error_code& error) {
        if (error || transfer->easy == nullptr) return;
        // The idle deadline moves with every sign of life: look again then.
        if (auto expired = transfer->deadlines().expired(Clock::now(), transfer->exchange().last_activity())) {
            std::exception_ptr error = std::make_exception_ptr(*expired);
            expired.reset();  // handed over with no copy left here (see runtime_stopped())
            end(transfer, std::move(error));
        } else {
            arm_deadline(transfer);
        }
    });
}

void TransferDriver::end(const std::shared_ptr<AsyncTransfer>& transfer, std::exception_ptr error) {
    detach(transfer);
    transfer->settle(std::move(error), {});
}

void TransferDriver::heard_from(CURL* easy) {
    if (const auto found = running_.find(easy); found != running_.end())
        found->second.transfer->exchange().note_activity();
}

void TransferDriver::finish(CURL* easy, CURLcode result) {
    const auto found = running_.find(easy);
    if (found == running_.end()) return;
    const std::shared_ptr<AsyncTransfer> transfer = found->second.transfer;
    std::exception_ptr error;
    HTTPResponse response;
    try {
        response = transfer->exchange().outcome(result);
    } catch (...) {
        error = std::current_exception();
    }
    detach(transfer);
    transfer->settle(std::move(error), std::move(response));
}

void TransferDriver::act(Shard& shard, curl_socket_t fd, int events) {
    if (shard.multi == nullptr) return;
    int running = 0;
    curl_multi_socket_action(shard.multi, fd, events, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(shard.multi, &queued))
        if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
}

int TransferDriver::on_socket(CURL* easy, curl_socket_t fd, int what, void* user, void* known) noexcept {
    try {
        auto& shard = *static_cast<Shard*>(user);
        shard.driver.watch(shard, easy, fd, what, static_cast<Watch*>(known));
        return 0;
    } catch (...) {
        return -1;  // libcurl fails the transfer
    }
}

int TransferDriver::on_timer(CURLM*, long timeout_ms, void* user) noexcept {
    auto& shard = *static_cast<Shard*>(user);
    try {
        // libcurl moves its timeout with nearly every transfer it starts or
        // drives: a wait that ends no later than the new instant is kept (it
        // looks again when it ends) rather than cancelled and made anew.
        shard.due = timeout_ms < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeout_ms);
        if (shard.due != Clock::time_point::max() && !(shard.waiting && shard.timer.expiry() <= shard.due))
            shard.wait_for_timeout();
        return 0;
    } catch (...) {
        return -1;
    }
}

void TransferDriver::Shard::wait_for_timeout() {
    timer.expires_at(due);  // a wait still pending ends as aborted
    waiting = true;
    timer.async_wait([this](const std::error_code& error) {
        if (error) return;  // replaced by a later wait, or the driver closed
        waiting = false;
        if (due == Clock::time_point::max()) return;
        if (Clock::now() < due) return wait_for_timeout();
        due = Clock::time_point::max();
        // Never acted on from inside libcurl's callback: it forbids calls back into it.
        driver.act(*this, CURL_SOCKET_TIMEOUT, 0);
    });
}

void TransferDriver::watch(Shard& shard, CURL* easy, curl_socket_t fd, int what, Watch* known) {
    shard.sockets.watched(fd, what != CURL_POLL_REMOVE);
    auto found = watches_.find(fd);
    if (what == CURL_POLL_REMOVE) {
        // Only libcurl's own registration: the number may be another shard's socket by now.
        if (found != watches_.end() && found->second.get() == known) forget(found);
        return;
    }
    // A socket libcurl does not know under this number is a new one that
    // reuses the number of one closed unannounced: that registration is stale.
    if (found != watches_.end() && found->second.get() != known) {
        forget(found);
        found = watches_.end();
    }
    if (found == watches_.end()) {
        found = watches_.emplace(fd, std::make_shared<Watch>(*io_, shard, fd)).first;
        curl_multi_assign(shard.multi, fd, found->second.get());
    }
    found->second->wanted = what;
    found->second->easy = easy;
    arm(found->second);
}

void TransferDriver::forget(Watches::iterator found) {
    found->second->let_go();
    watches_.erase(found);
}

void TransferDriver::arm(const std::shared_ptr<Watch>& watch) {
    const auto wait = [this, &watch](asio::posix::descriptor_base::wait_type type, int wanted, bool Watch::*waiting,
                                     int event) {
        if ((watch->wanted & wanted) == 0 || (*watch).*waiting) return;
        (*watch).*waiting = true;
        watch->descriptor.async_wait(type, [this, watch, wanted, waiting, event](const std::error_code& error) {
            (*watch).*waiting = false;
            if (watch->gone || error == asio::error::operation_aborted || (watch->wanted & wanted) == 0) return;
            if (event == CURL_CSELECT_IN) heard_from(watch->easy);
            act(watch->shard, watch->fd, error ? CURL_CSELECT_ERR : event);
            if (!watch->gone) arm(watch);
        });
    };
    wait(asio::posix::descriptor_base::wait_read, CURL_POLL_IN, &Watch::reading, CURL_CSELECT_IN);
    wait(asio::posix::descriptor_base::wait_write, CURL_POLL_OUT, &Watch::writing, CURL_CSELECT_OUT);
}

}  // namespace tovaline::http
