#pragma once
// The terminal outcome of one program run. Sealed: a handle on one immutable
// state, shared by copies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovaline/core/json.hpp"
#include "tovaline/core/sealed_state.hpp"
#include "tovaline/program/budget.hpp"
#include "tovaline/program/enumerations.hpp"

namespace tovaline::program {

// Why a run did not complete: where it failed and after how many attempts.
struct ProgramFailure {
    std::string code;
    std::string message;
    std::string operation_id;
    std::string core_node;
    std::uint32_t attempts = 0;
    json witness;
};

struct ProgramResultData {
    ProgramTerminalStatus status = ProgramTerminalStatus::Completed;
    std::string run_id;
    std::string program_version_id;
    json output;
    ProgramUsage usage;
    RunBudget remaining_budget;
    std::vector<std::string> execution_trace;  // in the order the run went
    std::optional<ProgramFailure> failure;
};

class ProgramResult {
public:
    // std::invalid_argument for an empty run id, a program version id that is
    // not a digest, a Completed result that carries a failure, or a Failed
    // result that carries none.
    static ProgramResult create(ProgramResultData data);
    static ProgramResult parse(std::string_view text);

    const std::string& id() const { return state_->id; }
    ProgramTerminalStatus status() const { return state_->data.status; }
    const std::string& run_id() const { return state_->data.run_id; }
    const std::string& program_version_id() const { return state_->data.program_version_id; }
    json output() const { return state_->data.output; }
    ProgramUsage usage() const { return state_->data.usage; }
    RunBudget remaining_budget() const { return state_->data.remaining_budget; }
    std::vector<std::string> execution_trace() const { return state_->data.execution_trace; }
    std::optional<ProgramFailure> failure() const { return state_->data.failure; }
    std::string serialize_canonical() const;

private:
    explicit ProgramResult(core::SealedHandle<ProgramResultData> state) : state_(std::move(state)) {}
    core::SealedHandle<ProgramResultData> state_;
};

}  // namespace tovaline::program
