#pragma once
// A small sandbox around the JavaScript engine: one script runs in a fresh
// global that holds the language's standard objects and nothing that reaches
// files, the operating system, modules, the network, clocks or randomness.
// Every job runs on the runtime's one JavaScript thread, under limits that are
// always on: memory (what the engine holds, counted by the engine itself),
// native stack, wall time (a watchdog on the I/O thread stops a runaway script
// through the engine's interrupt callback).

#include <cstdint>
#include <memory>
#include <string>

#include "tovaline/core/cancel_token.hpp"

namespace tovaline::program {

struct SandboxLimits {
    std::uint64_t memory_bytes = 0;
    std::uint64_t stack_bytes = 0;
    std::uint64_t wall_time_ms = 0;
};

// Where a job stopped and why, when it did not finish.
struct SandboxFailure {
    enum class Kind { Syntax, Thrown, WallTime, Memory, Recursion, Cancelled };
    Kind kind = Kind::Thrown;
    std::string message;  // the engine's report, e.g. "ReferenceError: require is not defined"
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

struct SandboxOutcome {
    bool ok = false;
    std::string value;  // the result of `finish` as a string, when ok
    SandboxFailure failure;
};

// Runs `installer` (a script evaluating to a function), calls that function
// with the global object, runs `source` (named `filename` in reports) and then
// calls the function the installer returned; its result, converted to a
// string, is the outcome. Blocks the calling thread until the job is done;
// std::runtime_error when the JavaScript thread is gone. Cancelling `cancel`
// (may be null) stops the job as its wall time would.
SandboxOutcome run_in_sandbox(const std::string& installer, const std::string& filename, const std::string& source,
                              const SandboxLimits& limits, const std::shared_ptr<core::CancelToken>& cancel);

}  // namespace tovaline::program
