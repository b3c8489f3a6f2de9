#pragma once
// How one provider request was assembled from a context epoch: the epoch, the
// digests of the normalised request and of its message window, the artifacts
// and required skills that went in, the stretch of raw history it covers, and
// the estimated input tokens (all of it, and the mandatory part alone).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tovaline/context/context_artifact.hpp"
#include "tovaline/context/context_epoch.hpp"
#include "tovaline/core/record_fields.hpp"
#include "tovaline/core/sealed_state.hpp"

namespace tovaline::context {

struct ContextAssemblyReceiptData {
    std::string context_epoch_id;
    std::string normalized_request_digest;
    std::string message_window_digest;
    std::vector<std::string> artifact_ids;                 // in request order
    std::vector<std::string> required_skill_artifact_ids;  // each one also in artifact_ids
    std::uint64_t raw_from_sequence = 0;                   // 0..0: no raw history went in
    std::uint64_t raw_through_sequence = 0;
    std::uint64_t estimated_input_tokens = 0;
    std::uint64_t mandatory_input_tokens = 0;
};

// Sealed: immutable, identified by the digest of its canonical text. create and
// parse check the receipt against its epoch and the artifacts it lists (given
// in the order of artifact_ids) and refuse, with std::invalid_argument, a
// receipt of another epoch, an artifact the epoch does not name or the list
// does not hold, a duplicate id, a required skill that did not go in, raw
// history outside the epoch's window, digests that are not "sha256:" + 64 hex
// digits, or a mandatory part larger than the estimate.
class ContextAssemblyReceipt {
public:
    static ContextAssemblyReceipt create(ContextAssemblyReceiptData data, const ContextEpoch& epoch,
                                         const std::vector<ContextArtifact>& artifacts);
    static ContextAssemblyReceipt parse(std::string_view text, const ContextEpoch& epoch,
                                        const std::vector<ContextArtifact>& artifacts);

    const std::string& context_epoch_id() const { return state_->data.context_epoch_id; }
    const std::string& normalized_request_digest() const { return state_->data.normalized_request_digest; }
    const std::string& message_window_digest() const { return state_->data.message_window_digest; }
    const std::vector<std::string>& artifact_ids() const { return state_->data.artifact_ids; }
    const std::vector<std::string>& required_skill_artifact_ids() const {
        return state_->data.required_skill_artifact_ids;
    }
    std::uint64_t raw_from_sequence() const { return state_->data.raw_from_sequence; }
    std::uint64_t raw_through_sequence() const { return state_->data.raw_through_sequence; }
    std::uint64_t estimated_input_tokens() const { return state_->data.estimated_input_tokens; }
    std::uint64_t mandatory_input_tokens() const { return state_->data.mandatory_input_tokens; }
    const ContextAssemblyReceiptData& data() const { return state_->data; }  // the sealed input record
    const std::string& id() const { return state_->id; }
    std::string serialize_canonical() const;

private:
    explicit ContextAssemblyReceipt(core::SealedHandle<ContextAssemblyReceiptData> state) : state_(std::move(state)) {}
    core::SealedHandle<ContextAssemblyReceiptData> state_;
};

}  // namespace tovaline::context

namespace tovaline::core {

template <>
struct RecordFields<context::ContextAssemblyReceiptData> {
    using D = context::ContextAssemblyReceiptData;
    static constexpr auto kFields = std::tuple{
        field<&D::context_epoch_id>("context_epoch_id"),
        field<&D::normalized_request_digest>("normalized_request_digest"),
        field<&D::message_window_digest>("message_window_digest"),
        field<&D::artifact_ids>("artifact_ids"),
        field<&D::required_skill_artifact_ids>("required_skill_artifact_ids"),
        field<&D::raw_from_sequence>("raw_from_sequence"),
        field<&D::raw_through_sequence>("raw_through_sequence"),
        field<&D::estimated_input_tokens>("estimated_input_tokens"),
        field<&D::mandatory_input_tokens>("mandatory_input_tokens"),
    };
};

}  // namespace tovaline::core
