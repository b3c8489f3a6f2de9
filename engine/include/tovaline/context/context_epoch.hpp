#pragma once
// The context of a run at one point of its chain of epochs: which history
// window it covers (with that window's digest), which artifacts belong to it,
// which epoch came before, and the guarantees it was made under.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovaline/context/enumerations.hpp"
#include "tovaline/core/record_fields.hpp"
#include "tovaline/core/sealed_state.hpp"

namespace tovaline::context {

struct ContextEpochData {
    std::string run_id;
    std::uint64_t sequence = 0;
    std::optional<std::string> predecessor_id;
    std::string feed_id;
    std::uint64_t raw_from_sequence = 0;
    std::uint64_t raw_through_sequence = 0;
    std::string raw_window_digest;
    std::vector<std::string> artifact_ids;  // in order
    RuntimeGuaranteeProfile guarantee_profile = RuntimeGuaranteeProfile::Recorded;
};

// Sealed: immutable, identified by the digest of its canonical text.
class ContextEpoch {
public:
    // std::invalid_argument for a record without canonical text, an unknown
    // guarantee profile, or raw_from_sequence above raw_through_sequence.
    static ContextEpoch create(ContextEpochData data);
    static ContextEpoch parse(std::string_view text);

    const std::string& run_id() const { return state_->data.run_id; }
    std::uint64_t sequence() const { return state_->data.sequence; }
    const std::optional<std::string>& predecessor_id() const { return state_->data.predecessor_id; }
    const std::string& feed_id() const { return state_->data.feed_id; }
    std::uint64_t raw_from_sequence() const { return state_->data.raw_from_sequence; }
    std::uint64_t raw_through_sequence() const { return state_->data.raw_through_sequence; }
    const std::string& raw_window_digest() const { return state_->data.raw_window_digest; }
    const std::vector<std::string>& artifact_ids() const { return state_->data.artifact_ids; }
    RuntimeGuaranteeProfile guarantee_profile() const { return state_->data.guarantee_profile; }
    const ContextEpochData& data() const { return state_->data; }  // the sealed input record
    const std::string& id() const { return state_->id; }
    std::string serialize_canonical() const;

private:
    explicit ContextEpoch(core::SealedHandle<ContextEpochData> state) : state_(std::move(state)) {}
    core::SealedHandle<ContextEpochData> state_;
};

}  // namespace tovaline::context

namespace tovaline::core {

template <>
struct RecordFields<context::ContextEpochData> {
    using D = context::ContextEpochData;
    static constexpr auto kFields = std::tuple{
        field<&D::run_id>("run_id"),
        field<&D::sequence>("sequence"),
        field<&D::predecessor_id>("predecessor_id"),
        field<&D::feed_id>("feed_id"),
        field<&D::raw_from_sequence>("raw_from_sequence"),
        field<&D::raw_through_sequence>("raw_through_sequence"),
        field<&D::raw_window_digest>("raw_window_digest"),
        field<&D::artifact_ids>("artifact_ids"),
        field<&D::guarantee_profile>("guarantee_profile"),
    };
};

}  // namespace tovaline::core
