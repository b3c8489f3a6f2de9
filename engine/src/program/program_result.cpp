// Program results and their canonical text.
#include "tovaline/program/program_result.hpp"

#include <stdexcept>

#include "record_fields.hpp"
#include "tovaline/core/record_reader.hpp"
#include "tovaline/core/sealing.hpp"

namespace tovaline::program {
namespace {

using State = core::SealedState<ProgramResultData>;

constexpr std::string_view kWhere = "program_result";

json budget_json(const RunBudget& budget) {
    return {{"wall_time_ms", budget.wall_time_ms},
            {"model_tokens", budget.model_tokens},
            {"monetary_microunits", budget.monetary_microunits},
            {"max_concurrency", budget.max_concurrency},
            {"max_program_operations", budget.max_program_operations},
            {"max_core_steps", budget.max_core_steps},
            {"max_dynamic_compiles", budget.max_dynamic_compiles},
            {"max_child_depth", budget.max_child_depth},
            {"max_total_children", budget.max_total_children}};
}

RunBudget read_budget(const json& object) {
    core::RecordReader r(object, std::string(kWhere) + " remaining_budget");
    RunBudget budget;
    budget.wall_time_ms = r.u64("wall_time_ms");
    budget.model_tokens = r.u64("model_tokens");
    budget.monetary_microunits = r.u64("monetary_microunits");
    budget.max_concurrency = r.u32("max_concurrency");
    budget.max_program_operations = r.u64("max_program_operations");
    budget.max_core_steps = r.u64("max_core_steps");
    budget.max_dynamic_compiles = r.u64("max_dynamic_compiles");
    budget.max_child_depth = r.u32("max_child_depth");
    budget.max_total_children = r.u64("max_total_children");
    r.finish();
    return budget;
}

json usage_json(const ProgramUsage& usage) {
    return {{"wall_time_ms", usage.wall_time_ms},
            {"model_tokens", usage.model_tokens},
            {"monetary_microunits", usage.monetary_microunits},
            {"program_operations", usage.program_operations},
            {"core_steps", usage.core_steps},
            {"peak_concurrency", usage.peak_concurrency}};
}

ProgramUsage read_usage(const json& object) {
    core::RecordReader r(object, std::string(kWhere) + " usage");
    ProgramUsage usage;
    usage.wall_time_ms = r.u64("wall_time_ms");
    usage.model_tokens = r.u64("model_tokens");
    usage.monetary_microunits = r.u64("monetary_microunits");
    usage.program_operations = r.u64("program_operations");
    usage.core_steps = r.u64("core_steps");
    usage.peak_concurrency = r.u32("peak_concurrency");
    r.finish();
    return usage;
}

json failure_json(const ProgramFailure& failure) {
    return {{"code", failure.code},
            {"message", failure.message},
            {"operation_id", failure.operation_id},
            {"core_node", failure.core_node},
            {"attempts", failure.attempts},
            {"witness", failure.witness}};
}

ProgramFailure read_failure(const json& object) {
    core::RecordReader r(object, std::string(kWhere) + " failure");
    ProgramFailure failure;
    failure.code = r.string("code");
    failure.message = r.string("message");
    failure.operation_id = r.string("operation_id");
    failure.core_node = r.string("core_node");
    failure.attempts = r.u32("attempts");
    failure.witness = r.value("witness");
    r.finish();
    return failure;
}

struct ResultCodec {
    static constexpr std::string_view kType = kWhere;

    static void prepare(State& state) {
        const ProgramResultData& data = state.data;
        core::name_of(data.status, "program_result: status");
        detail::require_text(kWhere, "run_id", data.run_id);
        detail::require_digest(kWhere, "program_version_id", data.program_version_id);
        if (data.status == ProgramTerminalStatus::Completed && data.failure) {
            throw std::invalid_argument("program_result: a Completed result carries no failure");
        }
        if (data.status == ProgramTerminalStatus::Failed && !data.failure) {
            throw std::invalid_argument("program_result: a Failed result needs its failure");
        }
    }

    static json body(const State& state) {
        const ProgramResultData& data = state.data;
        json body = {{"status", core::name_of(data.status, kType)},
                     {"run_id", data.run_id},
                     {"program_version_id", data.program_version_id},
                     {"output", data.output},
                     {"usage", usage_json(data.usage)},
                     {"remaining_budget", budget_json(data.remaining_budget)},
                     {"execution_trace", data.execution_trace}};
        if (data.failure) body["failure"] = failure_json(*data.failure);
        return body;
    }

    static ProgramResultData read(const json& body) {
        core::RecordReader reader(body, std::string(kType));
        ProgramResultData data;
        data.status = core::read_member<ProgramTerminalStatus>(reader, "status");
        data.run_id = reader.string("run_id");
        data.program_version_id = reader.string("program_version_id");
        data.output = reader.value("output");
        data.usage = read_usage(reader.object("usage"));
        data.remaining_budget = read_budget(reader.object("remaining_budget"));
        data.execution_trace = reader.strings("execution_trace");
        if (std::optional<json> failure = reader.optional_value("failure")) data.failure = read_failure(*failure);
        reader.finish();
        return data;
    }
};

}  // namespace

ProgramResult ProgramResult::create(ProgramResultData data) {
    return ProgramResult(core::sealing::seal<ResultCodec>(State{std::move(data), {}}));
}

ProgramResult ProgramResult::parse(std::string_view text) {
    return ProgramResult(core::sealing::open<ResultCodec, State>(text));
}

std::string ProgramResult::serialize_canonical() const { return core::sealing::canonical_text<ResultCodec>(*state_); }

}  // namespace tovaline::program
