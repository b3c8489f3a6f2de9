#include "tovaline/artifact/artifact_provider.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <memory>
#include <utility>
#include <vector>

#include "tovaline/core/cancellable_wait.hpp"
#include "tovaline/core/deadline.hpp"

namespace tovaline::artifact {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void unsupported(const ArtifactProvider& provider, const char* what) {
    throw std::invalid_argument("artifact provider '" + provider.get_name() + "' does not support " + what);
}

bool cancelled(const ArtifactRequest& request) { return request.cancel_token && request.cancel_token->is_cancelled(); }

// What a cancelled request reports: the latest state, marked cancelled unless
// the operation had already ended on its own (nothing it produced is dropped).
ArtifactOperation stopped(ArtifactOperation latest) {
    if (!latest.terminal()) {
        latest.status = ArtifactOperationStatus::Cancelled;
        latest.error_code = "cancelled";
        latest.error_message = "the artifact request was cancelled";
    }
    return latest;
}

// A negative interval polls at once; one too long to reach saturates.
Clock::time_point next_poll(std::chrono::milliseconds interval) {
    const std::int64_t ms = interval.count();
    return core::saturating_deadline(Clock::now(), ms < 0 ? 0 : static_cast<std::uint64_t>(ms));
}

// Starts the job, then polls it until it ends, the attempts are used up or the
// request is cancelled; a cancelled job is asked to stop.
asio::awaitable<ArtifactOperation> run_job(ArtifactProvider& provider, const ArtifactRequest& request) {
    // Named rather than braced in the co_await: g++ 12 cannot build an
    // initializer list inside a coroutine's await expression.
    const std::vector<std::shared_ptr<core::CancelToken>> watched{request.cancel_token};
    ArtifactOperation latest = co_await provider.start(request);
    for (std::uint32_t polls = 0; !latest.terminal() && polls < request.poll.max_attempts; ++polls) {
        if (co_await core::wait_until(next_poll(request.poll.interval), watched)) break;
        // A poll that fails because the request was cancelled keeps the latest
        // state, whose id the provider needs to stop the job.
        std::exception_ptr failure;
        try {
            latest = co_await provider.poll(latest, request);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure && !cancelled(request)) std::rethrow_exception(failure);
    }
    if (cancelled(request) && !latest.terminal()) {
        // A stop request that fails keeps the latest state: its id is how the
        // caller finds the job again, which may still be running.
        try {
            latest = co_await provider.cancel(latest, request);
        } catch (...) {
        }
        co_return stopped(std::move(latest));
    }
    co_return latest;
}

asio::awaitable<ArtifactOperation> deliver(ArtifactProvider& provider, const ArtifactRequest& request,
                                           const ArtifactEventCallback& on_event) {
    switch (request.mode) {
        case ArtifactExecutionMode::OneShot:
            co_return co_await provider.run(request);
        case ArtifactExecutionMode::Stream: {
            // The provider may always call its sink; no one listening drops the events.
            const ArtifactEventCallback sink = on_event ? on_event : [](const ArtifactEvent&) {};
            co_return co_await provider.stream(request, sink);
        }
        case ArtifactExecutionMode::LongRunning:
            co_return co_await run_job(provider, request);
    }
    throw std::logic_error("unreachable: execute() checks the mode first");
}

}  // namespace

asio::awaitable<ArtifactOperation> ArtifactProvider::run(const ArtifactRequest&) { unsupported(*this, "one-shot requests"); }

asio::awaitable<ArtifactOperation> ArtifactProvider::stream(const ArtifactRequest&, const ArtifactEventCallback&) {
    unsupported(*this, "streaming requests");
}

asio::awaitable<ArtifactOperation> ArtifactProvider::start(const ArtifactRequest&) {
    unsupported(*this, "long-running requests");
}

asio::awaitable<ArtifactOperation> ArtifactProvider::poll(const ArtifactOperation&, const ArtifactRequest&) {
    unsupported(*this, "long-running requests");
}

asio::awaitable<ArtifactOperation> ArtifactProvider::cancel(const ArtifactOperation& latest, const ArtifactRequest&) {
    co_return latest;
}

ArtifactOperation ArtifactProvider::execute(ArtifactRequest request, const ArtifactEventCallback& on_event) {
    const auto mode = static_cast<unsigned>(request.mode);
    if (mode > static_cast<unsigned>(ArtifactExecutionMode::LongRunning))
        throw std::invalid_argument("unknown artifact execution mode " + std::to_string(mode));
    if (cancelled(request)) return stopped(ArtifactOperation{});

    // The request runs on this thread: the provider's coroutines, and the
    // completions of whatever they wait for, are handled by run() below.
    asio::io_context io{1};
    auto busy = asio::make_work_guard(io);  // until the request ends, whatever it waits for
    ArtifactOperation result;
    std::exception_ptr failure;
    asio::co_spawn(io, deliver(*this, request, on_event),
                   [&](std::exception_ptr error, ArtifactOperation operation) {
                       failure = std::move(error);
                       result = std::move(operation);
                       busy.reset();
                   });
    io.run();
    if (failure) {
        // Failing once the request was cancelled is how a provider stops.
        if (cancelled(request)) return stopped(ArtifactOperation{});
        std::rethrow_exception(failure);
    }
    return result;
}

}  // namespace tovaline::artifact
