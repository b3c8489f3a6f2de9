#pragma once
// That a transformer (a summariser, a compactor) turned some artifacts of one
// context epoch into others, and which required artifacts it carried over.

#include <string>
#include <string_view>
#include <vector>

#include "tovaline/context/context_artifact.hpp"
#include "tovaline/context/context_epoch.hpp"
#include "tovaline/core/record_fields.hpp"
#include "tovaline/core/sealed_state.hpp"

namespace tovaline::context {

struct ContextTransformReceiptData {
    std::string source_context_epoch_id;
    std::string transformer_identity;
    std::vector<std::string> input_artifact_ids;
    std::vector<std::string> output_artifact_ids;
    std::vector<std::string> preserved_required_artifact_ids;
};

// Sealed: immutable, identified by the digest of its canonical text. create and
// parse run validate_context_transform_receipt's checks on the new receipt.
class ContextTransformReceipt {
public:
    static ContextTransformReceipt create(ContextTransformReceiptData data, const ContextEpoch& epoch,
                                          const std::vector<ContextArtifact>& inputs,
                                          const std::vector<ContextArtifact>& outputs);
    static ContextTransformReceipt parse(std::string_view text, const ContextEpoch& epoch,
                                         const std::vector<ContextArtifact>& inputs,
                                         const std::vector<ContextArtifact>& outputs);

    const std::string& source_context_epoch_id() const { return state_->data.source_context_epoch_id; }
    const std::string& transformer_identity() const { return state_->data.transformer_identity; }
    const std::vector<std::string>& input_artifact_ids() const { return state_->data.input_artifact_ids; }
    const std::vector<std::string>& output_artifact_ids() const { return state_->data.output_artifact_ids; }
    const std::vector<std::string>& preserved_required_artifact_ids() const {
        return state_->data.preserved_required_artifact_ids;
    }
    const ContextTransformReceiptData& data() const { return state_->data; }  // the sealed input record
    const std::string& id() const { return state_->id; }
    std::string serialize_canonical() const;

private:
    friend void validate_context_transform_receipt(const ContextTransformReceipt&, const ContextEpoch&,
                                                   const std::vector<ContextArtifact>&,
                                                   const std::vector<ContextArtifact>&);
    explicit ContextTransformReceipt(core::SealedHandle<ContextTransformReceiptData> state) : state_(std::move(state)) {}
    core::SealedHandle<ContextTransformReceiptData> state_;
};

// Returns when the receipt holds against its epoch, inputs and outputs (each
// list in the order of the receipt's ids); std::invalid_argument otherwise: a
// receipt of another epoch, no transformer identity, an input the epoch does
// not name, a list that is not exactly the receipt's artifacts, a duplicate id,
// a required input (required, a required skill or a hard constraint) that is
// not preserved, or a preserved id that is not both an input and an output.
void validate_context_transform_receipt(const ContextTransformReceipt& receipt, const ContextEpoch& epoch,
                                        const std::vector<ContextArtifact>& inputs,
                                        const std::vector<ContextArtifact>& outputs);

}  // namespace tovaline::context

namespace tovaline::core {

template <>
struct RecordFields<context::ContextTransformReceiptData> {
    using D = context::ContextTransformReceiptData;
    static constexpr auto kFields = std::tuple{
        field<&D::source_context_epoch_id>("source_context_epoch_id"),
        field<&D::transformer_identity>("transformer_identity"),
        field<&D::input_artifact_ids>("input_artifact_ids"),
        field<&D::output_artifact_ids>("output_artifact_ids"),
        field<&D::preserved_required_artifact_ids>("preserved_required_artifact_ids"),
    };
};

}  // namespace tovaline::core
