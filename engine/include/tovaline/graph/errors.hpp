#pragma once
// Failures the graph engine reports about a run.

#include <exception>
#include <stdexcept>
#include <string>

#include "tovaline/core/json.hpp"
#include "tovaline/core/not_retryable.hpp"

namespace tovaline::graph {

// A graph node failed for good (after its retries). Carries which node, how many
// times it was tried, and the failure of the last attempt, so callers can see the
// node's own exception rather than a summary of it.
class NodeExecutionError : public std::runtime_error {
public:
    NodeExecutionError(const std::string& message, std::string node_name, int attempts,
                       std::exception_ptr inner)
        : std::runtime_error(message),
          node_name_(std::move(node_name)),
          attempts_(attempts),
          inner_(std::move(inner)) {}

    const std::string& node_name() const noexcept { return node_name_; }
    int attempts() const noexcept { return attempts_; }
    const std::exception_ptr& inner() const noexcept { return inner_; }

private:
    std::string node_name_;
    int attempts_;
    std::exception_ptr inner_;
};

// Whether `failure`, or the failure a nested run's NodeExecutionError reports as
// its cause (at any depth), is a `Mark` (a type or a mark type beside it).
template <class Mark>
bool caused_by(std::exception_ptr failure) {
    while (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const Mark&) {
            return true;
        } catch (const NodeExecutionError& nested) {
            failure = nested.inner();
        } catch (...) {
            return false;
        }
    }
    return false;
}

// A mark for a node failure that retrying must not repeat: the run fails at once
// with it (core/not_retryable.hpp).
using NotRetryable = core::NotRetryable;

// A node paused the run for a human. Not a failure: the run ends interrupted,
// with `value` handed to the caller, and is never retried.
class NodeInterrupt : public std::runtime_error {
public:
    explicit NodeInterrupt(std::string reason, json value = json(), std::string detail = {})
        : std::runtime_error(reason), reason(std::move(reason)), value(std::move(value)), detail(std::move(detail)) {}

    std::string reason;
    json value;
    std::string detail;
    // Set by a subgraph node whose nested run paused: the id of the nested run's
    // pause checkpoint, kept with the parent's so that resuming continues there.
    std::string nested_checkpoint_id;
};

}  // namespace tovaline::graph
