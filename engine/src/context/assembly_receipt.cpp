/*
 * Builds and reads sealed context assembly receipts, which tie one assembled turn to the context
 * epoch it names and the artifacts it lists. AssemblyCodec hands the core sealing helpers the
 * receipt's type tag, the checks that need only the receipt itself, its body and a reader for that
 * body. check_against adds the checks that need the epoch and the artifact list. Both create and
 * parse run check_against, so a receipt that disagrees with its epoch or artifacts is refused
 * whether it is being made or read back.
 */
#include "tovaline/context/assembly_receipt.hpp"

#include "receipt_checks.hpp"
#include "tovaline/core/sealing.hpp"
#include "tovaline/core/record_reader.hpp"

namespace tovaline::context {
namespace {

using AssemblyState = core::SealedState<ContextAssemblyReceiptData>;
// Names the record in the messages of the detail checks below.
constexpr std::string_view kWhere = "context_assembly_receipt";

struct AssemblyCodec {
    static constexpr std::string_view kType = "context_assembly_receipt";

    // What holds of a receipt on its own, before its epoch and artifacts are seen.
    static void prepare(AssemblyState& state) {
        const ContextAssemblyReceiptData& data = state.data;
        detail::check_digest(kWhere, "normalized_request_digest", data.normalized_request_digest);
        detail::check_digest(kWhere, "message_window_digest", data.message_window_digest);
        // Both id lists go through the uniqueness check, and the required skill ids are then
        // checked against artifact_ids as their superset.
        detail::check_unique(kWhere, "artifact_ids", data.artifact_ids);
        detail::check_unique(kWhere, "required_skill_artifact_ids", data.required_skill_artifact_ids);
        detail::check_subset(kWhere, "required_skill_artifact_ids", data.required_skill_artifact_ids, "artifact_ids",
                             data.artifact_ids);
        // An equal pair passes and only a backwards range throws: 5..5 is accepted, 6..5 is
        // refused.
        if (data.raw_from_sequence > data.raw_through_sequence) {
            throw std::invalid_argument("context_assembly_receipt: raw_from_sequence " +
                                        std::to_string(data.raw_from_sequence) + " is above raw_through_sequence " +
                                        std::to_string(data.raw_through_sequence));
        }
        // The mandatory part may equal the estimate but not exceed it: 1200 mandatory against 1000
        // estimated throws.
        if (data.mandatory_input_tokens > data.estimated_input_tokens) {
            throw std::invalid_argument("context_assembly_receipt: mandatory_input_tokens " +
                                        std::to_string(data.mandatory_input_tokens) +
                                        " is above estimated_input_tokens " +
                                        std::to_string(data.estimated_input_tokens));
        }
    }

    static json body(const AssemblyState& state) { return core::fields_body(state.data, kType); }

    static ContextAssemblyReceiptData read(const json& body) {
        return core::read_fields<ContextAssemblyReceiptData>(body, kType);
    }
};

// What holds of a receipt against the epoch it names and the artifacts it lists.
void check_against(const ContextAssemblyReceiptData& data, const ContextEpoch& epoch,
                   const std::vector<ContextArtifact>& artifacts) {
    detail::check_epoch(kWhere, "context_epoch_id", data.context_epoch_id, epoch);
    detail::check_in_epoch(kWhere, "artifact_ids", data.artifact_ids, epoch);
    detail::check_listed(kWhere, "artifact_ids", data.artifact_ids, artifacts);
    // A 0..0 range means the receipt carries no raw history and skips the window check. For
    // example, with an epoch window of 10..20, a receipt of 0..0 passes, 12..20 passes, and 9..15
    // throws because 9 is below 10.
    const bool no_history = data.raw_from_sequence == 0 && data.raw_through_sequence == 0;
    if (!no_history &&
        (data.raw_from_sequence < epoch.raw_from_sequence() || data.raw_through_sequence > epoch.raw_through_sequence())) {
        throw std::invalid_argument("context_assembly_receipt: raw history " + std::to_string(data.raw_from_sequence) +
                                    ".." + std::to_string(data.raw_through_sequence) +
                                    " is outside the epoch's window " + std::to_string(epoch.raw_from_sequence()) +
                                    ".." + std::to_string(epoch.raw_through_sequence()));
    }
}

}  // namespace

ContextAssemblyReceipt ContextAssemblyReceipt::create(ContextAssemblyReceiptData data, const ContextEpoch& epoch,
                                                      const std::vector<ContextArtifact>& artifacts) {
    // The epoch and artifact checks run before sealing, so a receipt that disagrees with them is
    // never sealed.
    check_against(data, epoch, artifacts);
    return ContextAssemblyReceipt(core::sealing::seal<AssemblyCodec>(AssemblyState{std::move(data), {}}));
}

ContextAssemblyReceipt ContextAssemblyReceipt::parse(std::string_view text, const ContextEpoch& epoch,
                                                     const std::vector<ContextArtifact>& artifacts) {
    auto state = core::sealing::open<AssemblyCodec, AssemblyState>(text);
    // Text that opens cleanly is still refused if it names another epoch or lists an artifact that
    // was not given.
    check_against(state->data, epoch, artifacts);
    return ContextAssemblyReceipt(std::move(state));
}

std::string ContextAssemblyReceipt::serialize_canonical() const {
    return core::sealing::canonical_text<AssemblyCodec>(*state_);
}

}  // namespace tovaline::context
