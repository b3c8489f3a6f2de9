#include "tovaline/checkpoint/claim_heartbeat.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <unistd.h>

#include "tovaline/checkpoint/thread_claim.hpp"
#include "tovaline/core/cancel_token.hpp"
#include "tovaline/core/run_cancellation.hpp"
#include "tovaline/core/runtime.hpp"

namespace tovaline::checkpoint {

// Shared with the timer's handler and the renewal on the pool, either of which
// may still be queued when the heartbeat is gone: they find it stopped.
struct ClaimHeartbeat::Beats : std::enable_shared_from_this<Beats> {
    explicit Beats(Renew renew) : renew(std::move(renew)) {}

    // The child of a fork() has none of the threads that beat, nor the runs
    // whose claims they renew: there, the beats are left alone (their lock
    // may have been held at the fork).
    bool in_forked_child() const noexcept { return getpid() != process; }

    const pid_t process = getpid();
    std::mutex mutex;
    std::condition_variable idle;
    Renew renew;                                    // cleared at stop
    std::map<std::string, std::string> claims;      // owner -> thread id
    bool armed = false;                             // a beat is due or under way
    bool renewing = false;
    bool stopped = false;
    std::shared_ptr<core::CancelToken> stop = std::make_shared<core::CancelToken>();

    // With `mutex` held: the next beat, kClaimRenewal from now.
    void arm() {
        try {
            auto timer = std::make_shared<asio::steady_timer>(core::Runtime::instance().io_executor(), kClaimRenewal);
            timer->async_wait([self = shared_from_this(), timer](const std::error_code& error) {
                if (error) return;
                try {
                    core::Runtime::instance().blocking_calls().post([self] { self->beat(); });
                } catch (...) {
                    self->disarm();  // the runtime stopped: the interpreter is exiting
                }
            });
            armed = true;
        } catch (...) {
            armed = false;  // no I/O thread any more (the interpreter is exiting): the claims lapse
        }
    }

    void disarm() {
        std::lock_guard lock(mutex);
        armed = false;
        idle.notify_all();
    }

    void beat() {
        Claims due;
        Renew call;
        {
            std::lock_guard lock(mutex);
            if (stopped || claims.empty()) {
                armed = false;
                idle.notify_all();
                return;
            }
            for (const auto& [owner, thread_id] : claims) due.emplace_back(thread_id, owner);
            call = renew;
            renewing = true;
        }
        try {
            const core::RunCancellationScope hears(stop);
            call(due);
        } catch (...) {
            // Tried again at the next beat.
        }
        std::lock_guard lock(mutex);
        renewing = false;
        armed = false;
        if (!stopped && !claims.empty()) arm();
        idle.notify_all();
    }
};

ClaimHeartbeat::ClaimHeartbeat(Renew renew) : beats_(std::make_shared<Beats>(std::move(renew))) {}

ClaimHeartbeat::~ClaimHeartbeat() {
    if (beats_->in_forked_child()) return;
    beats_->stop->cancel();
    std::unique_lock lock(beats_->mutex);
    beats_->stopped = true;
    beats_->idle.wait(lock, [&] { return !beats_->renewing; });
    beats_->renew = nullptr;
}

void ClaimHeartbeat::add(const std::string& thread_id, const std::string& owner) {
    if (beats_->in_forked_child()) return;
    std::lock_guard lock(beats_->mutex);
    beats_->claims[owner] = thread_id;
    if (!beats_->armed && !beats_->stopped) beats_->arm();
}

void ClaimHeartbeat::drop(const std::string& owner) {
    if (beats_->in_forked_child()) return;
    std::lock_guard lock(beats_->mutex);
    beats_->claims.erase(owner);
}

}  // namespace tovaline::checkpoint
