#pragma once
// The milestones of a run that a layer above the graph core watches (the hooks
// layer, for one): added to an engine's seams under a name (run_seams.hpp),
// lent to its runs as one run extension that tells each observer in turn, and
// called on the run's own thread. A run without an observer pays one null
// check per milestone.
//
// input_admitted, result_ready and run_ended concern a run an engine was asked
// for (not the nested runs of subgraph nodes); checkpoint_published is told of
// every checkpoint saved, a nested run's included. An exception thrown by the
// first three ends the run with it (a checkpoint already saved stays saved);
// run_ended learns of the exception that ends a run and cannot replace it.

#include <exception>

#include "tovaline/checkpoint/checkpoint.hpp"
#include "tovaline/graph/run_config.hpp"
#include "tovaline/graph/run_result.hpp"

namespace tovaline::graph {

class RunObserver {
public:
    virtual ~RunObserver() = default;
    // The run's input was admitted; no node has run yet.
    virtual void input_admitted(const RunConfig& config, const RunMetadata& metadata, bool resumed) const = 0;
    virtual void checkpoint_published(const RunMetadata& metadata, const checkpoint::Checkpoint& checkpoint) const = 0;
    // The run's result, before the caller receives it.
    virtual void result_ready(const RunConfig& config, const RunMetadata& metadata, const RunResult& result) const = 0;
    // The run ends with `error` (a failure or a cancellation).
    virtual void run_ended(const RunConfig& config, const RunMetadata& metadata, std::exception_ptr error) const noexcept = 0;
};

// Runs `run` between the observer's milestones; just `run` when there is none.
template <class Run>
RunResult observe_run(const RunObserver* observer, const RunConfig& config, const RunMetadata& metadata, bool resumed,
                      Run&& run) {
    if (observer == nullptr) return run();
    try {
        observer->input_admitted(config, metadata, resumed);
        RunResult result = run();
        observer->result_ready(config, metadata, result);
        return result;
    } catch (...) {
        observer->run_ended(config, metadata, std::current_exception());
        throw;
    }
}

}  // namespace tovaline::graph
