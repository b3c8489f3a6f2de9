#pragma once
// The terminal outcome of one program run. Sealed: a handle on one immutable
// state, shared by copies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovaline/core/json.hpp"
#include "tovaline/core/record_fields.hpp"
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

namespace tovaline::core {

// The budget and usage as a result records them.
template <>
struct RecordFields<program::RunBudget> {
    using D = program::RunBudget;
    static constexpr auto kFields = std::tuple{
        field<&D::wall_time_ms>("wall_time_ms"),
        field<&D::model_tokens>("model_tokens"),
        field<&D::monetary_microunits>("monetary_microunits"),
        field<&D::max_concurrency>("max_concurrency"),
        field<&D::max_program_operations>("max_program_operations"),
        field<&D::max_core_steps>("max_core_steps"),
        field<&D::max_dynamic_compiles>("max_dynamic_compiles"),
        field<&D::max_child_depth>("max_child_depth"),
        field<&D::max_total_children>("max_total_children"),
    };
};

template <>
struct RecordFields<program::ProgramUsage> {
    using D = program::ProgramUsage;
    static constexpr auto kFields = std::tuple{
        field<&D::wall_time_ms>("wall_time_ms"),
        field<&D::model_tokens>("model_tokens"),
        field<&D::monetary_microunits>("monetary_microunits"),
        field<&D::program_operations>("program_operations"),
        field<&D::core_steps>("core_steps"),
        field<&D::peak_concurrency>("peak_concurrency"),
    };
};

template <>
struct RecordFields<program::ProgramFailure> {
    using D = program::ProgramFailure;
    static constexpr auto kFields = std::tuple{
        field<&D::code>("code"),
        field<&D::message>("message"),
        field<&D::operation_id>("operation_id"),
        field<&D::core_node>("core_node"),
        field<&D::attempts>("attempts"),
        field<&D::witness>("witness"),
    };
};

template <>
struct RecordFields<program::ProgramResultData> {
    using D = program::ProgramResultData;
    static constexpr auto kFields = std::tuple{
        field<&D::status>("status"),
        field<&D::run_id>("run_id"),
        field<&D::program_version_id>("program_version_id"),
        field<&D::output>("output"),
        field<&D::usage>("usage"),
        field<&D::remaining_budget>("remaining_budget"),
        field<&D::execution_trace>("execution_trace"),
        field<&D::failure>("failure"),
    };
};

}  // namespace tovaline::core
