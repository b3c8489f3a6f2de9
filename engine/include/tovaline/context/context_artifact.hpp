#pragma once
// A unit of context beside a feed's raw history (a summary, a required skill, a
// hook's output, a hard constraint): who made it, from what, which history it
// covers, where it goes in a provider request, and its content.

#include <cstdint>
#include <string>
#include <string_view>

#include "tovaline/context/enumerations.hpp"
#include "tovaline/core/record_fields.hpp"
#include "tovaline/core/sealed_state.hpp"
#include "tovaline/core/json.hpp"

namespace tovaline::context {

struct ContextArtifactData {
    ContextArtifactKind kind = ContextArtifactKind::DerivedContext;
    std::string producer_id;
    std::string source_digest;
    std::string source_feed_id;
    std::uint64_t covers_from_sequence = 0;
    std::uint64_t covers_through_sequence = 0;
    std::string media_type;
    ContextPlacement placement = ContextPlacement::BeforeLatestUser;
    std::int32_t priority = 0;
    bool required = false;
    json content;
};

// Sealed: immutable, identified by the digest of its canonical text.
// content_digest is the digest of the content's canonical JSON alone, so two
// artifacts with the same content show it whatever else differs.
class ContextArtifact {
public:
    // std::invalid_argument for a record without canonical text, an unknown kind
    // or placement, or covers_from_sequence above covers_through_sequence.
    static ContextArtifact create(ContextArtifactData data);
    static ContextArtifact parse(std::string_view text);

    ContextArtifactKind kind() const { return state_->data.kind; }
    const std::string& producer_id() const { return state_->data.producer_id; }
    const std::string& source_digest() const { return state_->data.source_digest; }
    const std::string& source_feed_id() const { return state_->data.source_feed_id; }
    std::uint64_t covers_from_sequence() const { return state_->data.covers_from_sequence; }
    std::uint64_t covers_through_sequence() const { return state_->data.covers_through_sequence; }
    const std::string& media_type() const { return state_->data.media_type; }
    ContextPlacement placement() const { return state_->data.placement; }
    std::int32_t priority() const { return state_->data.priority; }
    bool required() const { return state_->data.required; }
    json content() const { return state_->data.content; }
    const std::string& content_digest() const { return state_->content_digest; }
    const ContextArtifactData& data() const { return state_->data; }  // the sealed input record
    const std::string& id() const { return state_->id; }
    std::string serialize_canonical() const;

private:
    struct State : core::SealedState<ContextArtifactData> {
        std::string content_digest;
    };
    struct Codec;
    explicit ContextArtifact(std::shared_ptr<const State> state) : state_(std::move(state)) {}
    std::shared_ptr<const State> state_;
};

}  // namespace tovaline::context

namespace tovaline::core {

template <>
struct RecordFields<context::ContextArtifactData> {
    using D = context::ContextArtifactData;
    static constexpr auto kFields = std::tuple{
        field<&D::kind>("kind"),
        field<&D::producer_id>("producer_id"),
        field<&D::source_digest>("source_digest"),
        field<&D::source_feed_id>("source_feed_id"),
        field<&D::covers_from_sequence>("covers_from_sequence"),
        field<&D::covers_through_sequence>("covers_through_sequence"),
        field<&D::media_type>("media_type"),
        field<&D::placement>("placement"),
        field<&D::priority>("priority"),
        field<&D::required>("required"),
        field<&D::content>("content"),
    };
};

}  // namespace tovaline::core
