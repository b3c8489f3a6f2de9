/*
 * Builds, seals, reopens and checks context transform receipts. Each receipt records which
 * artifacts a named transformer took in, which it put out, and which required ones it carried
 * through. TransformCodec is the hook core::sealing uses to check the receipt's own fields and to
 * turn its data into and out of a JSON body. Every way of getting or validating a receipt then
 * runs check_against, which judges the receipt against the epoch it names and the actual input and
 * output artifacts.
 */
#include "tovaline/context/transform_receipt.hpp"

#include <algorithm>

#include "receipt_checks.hpp"
#include "tovaline/core/sealing.hpp"
#include "tovaline/core/record_reader.hpp"
#include "tovaline/core/message_text.hpp"

namespace tovaline::context {
namespace {

using TransformState = core::SealedState<ContextTransformReceiptData>;
constexpr std::string_view kWhere = "context_transform_receipt";

struct TransformCodec {
    static constexpr std::string_view kType = "context_transform_receipt";

    // These checks need nothing outside the receipt: a non-empty transformer, no id repeated
    // within any of the three lists, and every preserved id among both the inputs and the outputs.
    // For instance, a preserved id that appears in the inputs but not in the outputs throws.
    static void prepare(TransformState& state) {
        const ContextTransformReceiptData& data = state.data;
        if (data.transformer_identity.empty()) {
            throw std::invalid_argument("context_transform_receipt: transformer_identity is empty");
        }
        detail::check_unique(kWhere, "input_artifact_ids", data.input_artifact_ids);
        detail::check_unique(kWhere, "output_artifact_ids", data.output_artifact_ids);
        detail::check_unique(kWhere, "preserved_required_artifact_ids", data.preserved_required_artifact_ids);
        detail::check_subset(kWhere, "preserved_required_artifact_ids", data.preserved_required_artifact_ids,
                             "input_artifact_ids", data.input_artifact_ids);
        detail::check_subset(kWhere, "preserved_required_artifact_ids", data.preserved_required_artifact_ids,
                             "output_artifact_ids", data.output_artifact_ids);
    }

    static json body(const TransformState& state) { return core::fields_body(state.data, kType); }

    static ContextTransformReceiptData read(const json& body) {
        return core::read_fields<ContextTransformReceiptData>(body, kType);
    }
};

// A required input must be listed as preserved, and prepare already demands that preserved ids
// appear among the outputs, so together every required input reaches the outputs. For example, a
// hard-constraint input missing from preserved_required_artifact_ids makes create, parse and
// validation throw.
void check_against(const ContextTransformReceiptData& data, const ContextEpoch& epoch,
                   const std::vector<ContextArtifact>& inputs, const std::vector<ContextArtifact>& outputs) {
    detail::check_epoch(kWhere, "source_context_epoch_id", data.source_context_epoch_id, epoch);
    detail::check_in_epoch(kWhere, "input_artifact_ids", data.input_artifact_ids, epoch);
    // check_listed ties the id lists to the artifact vectors passed in, so the loop below walks
    // exactly the receipt's inputs.
    detail::check_listed(kWhere, "input_artifact_ids", data.input_artifact_ids, inputs);
    detail::check_listed(kWhere, "output_artifact_ids", data.output_artifact_ids, outputs);
    const auto& preserved = data.preserved_required_artifact_ids;
    for (const ContextArtifact& input : inputs) {
        if (detail::required_by_kind(input) && std::find(preserved.begin(), preserved.end(), input.id()) == preserved.end()) {
            throw std::invalid_argument("context_transform_receipt: the required input " + core::quote(input.id()) +
                                        " is not preserved");
        }
    }
}

}  // namespace

// The checks against the epoch run before sealing, so a receipt that does not hold against its
// epoch is never sealed.
ContextTransformReceipt ContextTransformReceipt::create(ContextTransformReceiptData data, const ContextEpoch& epoch,
                                                        const std::vector<ContextArtifact>& inputs,
                                                        const std::vector<ContextArtifact>& outputs) {
    check_against(data, epoch, inputs, outputs);
    return ContextTransformReceipt(core::sealing::seal<TransformCodec>(TransformState{std::move(data), {}}));
}

ContextTransformReceipt ContextTransformReceipt::parse(std::string_view text, const ContextEpoch& epoch,
                                                       const std::vector<ContextArtifact>& inputs,
                                                       const std::vector<ContextArtifact>& outputs) {
    // The sealed text carries only ids, so it is opened first and the checks that need the epoch
    // and the artifacts follow.
    auto state = core::sealing::open<TransformCodec, TransformState>(text);
    check_against(state->data, epoch, inputs, outputs);
    return ContextTransformReceipt(std::move(state));
}

std::string ContextTransformReceipt::serialize_canonical() const {
    return core::sealing::canonical_text<TransformCodec>(*state_);
}

void validate_context_transform_receipt(const ContextTransformReceipt& receipt, const ContextEpoch& epoch,
                                        const std::vector<ContextArtifact>& inputs,
                                        const std::vector<ContextArtifact>& outputs) {
    // An already built receipt is judged again, here against a possibly different epoch and
    // different artifacts.
    check_against(receipt.state_->data, epoch, inputs, outputs);
}

}  // namespace tovaline::context
