#pragma once
// The interface of a generated-artifact provider, and the synchronous bridge
// that runs one request on it.
//
// A provider is asynchronous: its operations are coroutines, and a concrete
// provider owns its transport. It implements the delivery modes it supports
// (a mode it does not support fails with std::invalid_argument). Every
// operation receives the request, whose cancel token it watches while it
// waits on something of its own (core/cancellable_wait.hpp); the bridge
// watches it between polls.
//
// Always owned through std::shared_ptr.

#include <asio/awaitable.hpp>

#include <functional>
#include <string>

#include "tovaline/artifact/artifact.hpp"

namespace tovaline::artifact {

// Receives each event of a streaming operation, in order, on the thread that
// runs the request.
using ArtifactEventCallback = std::function<void(const ArtifactEvent&)>;

class ArtifactProvider {
public:
    virtual ~ArtifactProvider() = default;

    virtual std::string get_name() const = 0;

    // OneShot: carries the request out and returns its final state.
    virtual asio::awaitable<ArtifactOperation> run(const ArtifactRequest& request);

    // Stream: emits the operation's events to `on_event` (never empty) in
    // order, then returns its final state.
    virtual asio::awaitable<ArtifactOperation> stream(const ArtifactRequest& request,
                                                      const ArtifactEventCallback& on_event);

    // LongRunning: starts the job and returns its first state, with its id.
    virtual asio::awaitable<ArtifactOperation> start(const ArtifactRequest& request);

    // LongRunning: the current state of the job that `latest` describes.
    virtual asio::awaitable<ArtifactOperation> poll(const ArtifactOperation& latest, const ArtifactRequest& request);

    // LongRunning: asks the provider to stop the job `latest` describes, after
    // the caller cancelled; returns the job's state then. The base has nothing
    // to stop and returns `latest`.
    virtual asio::awaitable<ArtifactOperation> cancel(const ArtifactOperation& latest, const ArtifactRequest& request);

    // Runs `request` on the calling thread to its terminal state, or to the
    // latest state once the poll policy's attempts are used up. `on_event`
    // (may be empty) receives a streaming operation's events.
    //
    // Cancelling the request's token ends the call: before the provider was
    // called, it is never called; a wait between two polls ends at once, and
    // the provider is asked to stop the job (cancel()); a provider that fails
    // after the cancellation counts as stopped by it. The result then has the
    // status Cancelled, unless the operation had already reached another
    // terminal state, which is returned as it is. A job whose stop request
    // fails is reported with its latest state (its id, its artifacts so far).
    //
    // Failures: std::invalid_argument for a mode that is not one of the three
    // or that the provider does not support; whatever the provider throws.
    ArtifactOperation execute(ArtifactRequest request, const ArtifactEventCallback& on_event);
};

}  // namespace tovaline::artifact
