// Program results and their canonical text.
#include "tovaline/program/program_result.hpp"

#include <stdexcept>

#include "record_fields.hpp"
#include "tovaline/core/sealing.hpp"

namespace tovaline::program {
namespace {

using ResultState = core::SealedState<ProgramResultData>;

constexpr std::string_view kResultWhere = "program_result";

struct ResultCodec {
    static constexpr std::string_view kType = kResultWhere;

    // Only Completed and Failed constrain the failure: Completed must have none and Failed must
    // have one. Other statuses such as Cancelled or AmbiguousEffect pass either way, and the
    // runtime gives them a failure.
    static void prepare(ResultState& state) {
        const ProgramResultData& data = state.data;
        // The name lookup runs only for its check on the status value; the name itself is
        // discarded.
        core::name_of(data.status, "program_result: status");
        detail::require_text(kResultWhere, "run_id", data.run_id);
        detail::require_digest(kResultWhere, "program_version_id", data.program_version_id);
        if (data.status == ProgramTerminalStatus::Completed && data.failure) {
            throw std::invalid_argument("program_result: a Completed result carries no failure");
        }
        if (data.status == ProgramTerminalStatus::Failed && !data.failure) {
            throw std::invalid_argument("program_result: a Failed result needs its failure");
        }
    }

    // Unlike the bundle codec, this one writes and reads the data through the generic field
    // mapping, with no hand-written members.
    static json body(const ResultState& state) { return core::fields_body(state.data, kType); }

    static ProgramResultData read(const json& body) { return core::read_fields<ProgramResultData>(body, kType); }
};

}  // namespace

// Sealing runs the codec's prepare checks, so a result whose status and failure disagree cannot be
// created.
ProgramResult ProgramResult::create(ProgramResultData data) {
    return ProgramResult(core::sealing::seal<ResultCodec>(ResultState{std::move(data), {}}));
}

ProgramResult ProgramResult::parse(std::string_view text) {
    return ProgramResult(core::sealing::open<ResultCodec, ResultState>(text));
}

std::string ProgramResult::serialize_canonical() const { return core::sealing::canonical_text<ResultCodec>(*state_); }

}  // namespace tovaline::program
