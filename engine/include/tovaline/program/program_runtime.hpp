#pragma once
// Runs admitted program versions: each run executes the version's entry graph
// with the graph engine, on the runtime's scheduler (at most
// `scheduler_threads` runs at once, on the process runtime's threads for
// whole runs). Interrupts, checkpoints and resumption are the graph engine's;
// a resumed run continues from its checkpoint with the value given, one
// attempt later. No JavaScript runs here.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovaline/checkpoint/checkpoint_store.hpp"
#include "tovaline/core/cancel_token.hpp"
#include "tovaline/core/json.hpp"
#include "tovaline/program/budget.hpp"
#include "tovaline/program/catalog.hpp"
#include "tovaline/program/program_result.hpp"
#include "tovaline/program/program_version.hpp"

namespace tovaline::program {

// Every change of a run's state, in order: {"run_id", "attempt", "state"}. Thread-safe.
class InMemoryProgramTransitionStore {
public:
    void append(const std::string& run_id, json transition);
    std::vector<json> transitions(const std::string& run_id) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, json>> transitions_;
};

struct RuntimeConfig {
    std::shared_ptr<ProgramCatalog> catalog;
    std::shared_ptr<checkpoint::CheckpointStore> checkpoints;
    std::shared_ptr<InMemoryProgramTransitionStore> transitions;
    std::uint64_t scheduler_threads = 1;  // runs at once: 1 to 1024
};

struct ProgramInvocation {
    json input;
    RunBudget budget;
    std::string trace_id;
    std::shared_ptr<core::CancelToken> cancel_token;  // optional: cancels the run from outside
};

struct ProgramResume {
    json value;
    std::string trace_id;
    std::shared_ptr<core::CancelToken> cancel_token;  // optional
    std::string pending_id;  // empty, or the pending id the interrupted run reported
};

// One attempt of a run: it ends with exactly one result. Shared by the handle
// and the runtime; safe to use after the runtime is gone.
class RunAttempt;

class ProgramHandle {
public:
    explicit ProgramHandle(std::shared_ptr<RunAttempt> attempt) : attempt_(std::move(attempt)) {}

    const std::string& run_id() const;
    const std::string& program_version_id() const;
    std::uint64_t attempt() const;  // 1 for a run's first attempt, one more per resume
    // Asks the run to stop; true when it was still going and had not been asked before.
    bool cancel();
    ProgramResult wait();
    std::optional<ProgramResult> try_result();

private:
    std::shared_ptr<RunAttempt> attempt_;
};

class ProgramRuntime {
public:
    // std::invalid_argument for a missing catalog, store or transition store,
    // or a scheduler thread count of 0 or above 1024.
    explicit ProgramRuntime(RuntimeConfig config);
    // Cancels every run still going or waiting and returns at once: a run
    // blocked in a node finishes (cancelled) on its own thread later.
    ~ProgramRuntime();
    ProgramRuntime(const ProgramRuntime&) = delete;
    ProgramRuntime& operator=(const ProgramRuntime&) = delete;

    // std::invalid_argument for a version of another owner or one the catalog does not hold.
    ProgramResult run(std::string_view owner_scope, const ProgramVersion& version, ProgramInvocation invocation);
    ProgramHandle start(std::string_view owner_scope, const ProgramVersion& version, ProgramInvocation invocation);
    // std::invalid_argument for a run this owner does not have, one that is not
    // interrupted, or a pending id that is not the run's.
    ProgramHandle resume(std::string_view owner_scope, std::string_view run_id, ProgramResume resume);

    struct Scheduler;

private:
    std::shared_ptr<Scheduler> scheduler_;
};

}  // namespace tovaline::program
