#pragma once
// Artifact providers for tests, one per behaviour a caller can meet: a one-shot
// provider that echoes the request it was given, a streaming one, a long-running
// job, one that always fails, and one that waits at a gate (a slow provider).
// Shared by the engine's unit tests and the test-only Python module.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tovaline/artifact/artifact_provider.hpp"
#include "tovaline/core/cancellable_wait.hpp"

namespace tovaline::artifact::testing {

// The request as a provider received it, so a test can compare it with what it sent.
inline json describe(const ArtifactRequest& request) {
    return json{{"operation", request.operation},
                {"input", request.input},
                {"idempotency_key", request.idempotency_key},
                {"mode", static_cast<int>(request.mode)},
                {"max_attempts", request.poll.max_attempts},
                {"interval_ms", request.poll.interval.count()},
                {"has_cancel_token", request.cancel_token != nullptr}};
}

inline Artifact artifact_named(const std::string& identity) {
    Artifact artifact;
    artifact.identity = identity;
    artifact.uri = "memory://artifacts/" + identity;
    artifact.media_type = "text/plain";
    artifact.size_bytes = identity.size();
    artifact.metadata = json{{"source", "test"}};
    return artifact;
}

// Counts calls that have entered a provider, so another thread can act once
// one is in flight.
class EntryCounter {
public:
    void enter() {
        {
            std::lock_guard lock(mutex_);
            ++entered_;
        }
        changed_.notify_all();
    }

    // Waits until `calls` calls have entered; false after 30 s.
    bool wait_until_entered(int calls) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_ >= calls; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
};

inline ArtifactOperation succeeded(const std::string& id, const ArtifactRequest& request, std::size_t artifacts) {
    ArtifactOperation operation;
    operation.id = id;
    operation.status = ArtifactOperationStatus::Succeeded;
    for (std::size_t i = 0; i < artifacts; ++i) operation.artifacts.push_back(artifact_named(id + "-" + std::to_string(i)));
    operation.output = describe(request);
    return operation;
}

// One-shot: succeeds at once with one artifact; its output describes the request.
class EchoProvider : public ArtifactProvider {
public:
    std::string get_name() const override { return "echo"; }
    asio::awaitable<ArtifactOperation> run(const ArtifactRequest& request) override {
        ++calls;
        co_return succeeded("echo-" + std::to_string(calls.load()), request, 1);
    }
    std::atomic<int> calls{0};
};

// Stream: `events` events (progress, then one artifact per second event, then a
// final state event), numbered from 0; succeeds with the artifacts it announced.
class StreamingProvider : public ArtifactProvider {
public:
    explicit StreamingProvider(std::uint64_t events) : events_(events) {}
    std::string get_name() const override { return "streaming"; }
    asio::awaitable<ArtifactOperation> stream(const ArtifactRequest& request,
                                              const ArtifactEventCallback& on_event) override {
        ArtifactOperation operation = succeeded("stream-1", request, 0);
        for (std::uint64_t sequence = 0; sequence < events_; ++sequence) {
            ArtifactEvent event;
            event.operation_id = operation.id;
            event.sequence = sequence;
            if (sequence + 1 == events_) {
                event.kind = ArtifactEventKind::State;
                event.data = json{{"status", "succeeded"}};
            } else if (sequence % 2 == 1) {
                event.kind = ArtifactEventKind::Artifact;
                event.artifact = artifact_named("part-" + std::to_string(sequence));
                operation.artifacts.push_back(*event.artifact);
            } else {
                event.data = json{{"done", sequence}, {"of", events_}};
            }
            on_event(event);
            ++emitted;
        }
        co_return operation;
    }
    std::atomic<std::uint64_t> emitted{0};

private:
    std::uint64_t events_;
};

// LongRunning: a job that is queued when started, running while polled, and
// succeeds at the poll numbered `polls_to_finish` (never when that is 0). A
// cancelled job reports Cancelled with the provider's own error code, or, with
// `fail_to_cancel` set, the request to stop it fails.
class JobProvider : public ArtifactProvider {
public:
    explicit JobProvider(std::uint32_t polls_to_finish) : polls_to_finish_(polls_to_finish) {}
    std::string get_name() const override { return "job"; }
    asio::awaitable<ArtifactOperation> start(const ArtifactRequest& request) override {
        started.enter();
        ArtifactOperation operation;
        operation.id = "job-" + request.idempotency_key;
        operation.output = describe(request);
        co_return operation;
    }
    asio::awaitable<ArtifactOperation> poll(const ArtifactOperation& latest, const ArtifactRequest& request) override {
        const std::uint32_t count = ++polls;
        if (polls_to_finish_ != 0 && count >= polls_to_finish_) co_return succeeded(latest.id, request, 2);
        ArtifactOperation operation = latest;
        operation.status = ArtifactOperationStatus::Running;
        operation.output["polls"] = count;
        co_return operation;
    }
    asio::awaitable<ArtifactOperation> cancel(const ArtifactOperation& latest, const ArtifactRequest&) override {
        ++cancels;
        if (fail_to_cancel) throw std::runtime_error("job provider: the stop request failed");
        ArtifactOperation operation = latest;
        operation.status = ArtifactOperationStatus::Cancelled;
        operation.error_code = "job_cancelled";
        co_return operation;
    }
    EntryCounter started;
    std::atomic<std::uint32_t> polls{0};
    std::atomic<std::uint32_t> cancels{0};
    bool fail_to_cancel = false;

private:
    std::uint32_t polls_to_finish_;
};

// Every mode fails with std::runtime_error(message). Its name may be any bytes.
class FailingProvider : public ArtifactProvider {
public:
    explicit FailingProvider(std::string message, std::string name = "failing")
        : message_(std::move(message)), name_(std::move(name)) {}
    std::string get_name() const override { return name_; }
    asio::awaitable<ArtifactOperation> run(const ArtifactRequest&) override { throw std::runtime_error(message_); }
    asio::awaitable<ArtifactOperation> stream(const ArtifactRequest&, const ArtifactEventCallback&) override {
        throw std::runtime_error(message_);
    }
    asio::awaitable<ArtifactOperation> start(const ArtifactRequest&) override { throw std::runtime_error(message_); }

private:
    std::string message_;
    std::string name_;
};

// One-shot, slow: waits until open() (then echoes the request as it received
// it) or until the request is cancelled (then fails, as a provider that stops
// does), at most 30 s.
class GateProvider : public ArtifactProvider {
public:
    std::string get_name() const override { return "gate"; }
    asio::awaitable<ArtifactOperation> run(const ArtifactRequest& request) override {
        entered.enter();
        const std::vector<std::shared_ptr<core::CancelToken>> watched{gate_, request.cancel_token};
        co_await core::wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(30), watched);
        if (request.cancel_token && request.cancel_token->is_cancelled())
            throw std::runtime_error("gate provider: stopped by cancellation");
        if (!gate_->is_cancelled()) throw std::runtime_error("gate provider: never opened");
        co_return succeeded("gate-1", request, 0);
    }

    void open() { gate_->cancel(); }

    EntryCounter entered;

private:
    std::shared_ptr<core::CancelToken> gate_ = std::make_shared<core::CancelToken>();  // cancelled: open
};

}  // namespace tovaline::artifact::testing
