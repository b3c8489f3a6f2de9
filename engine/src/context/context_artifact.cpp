/*
 * Seals and reads context artifacts through Codec and the core sealing helpers. The codec checks
 * that kind and placement have names and that the covered range does not run backwards. It derives
 * content_digest as the SHA-256 of the content's canonical JSON and writes it into the body beside
 * the data's fields. When reading, the stored digest is taken and dropped, leaving the one derived
 * from the content.
 */
#include "tovaline/context/context_artifact.hpp"

#include "tovaline/core/enum_names.hpp"
#include "tovaline/core/sealing.hpp"

namespace tovaline::context {

struct ContextArtifact::Codec {
    static constexpr std::string_view kType = "context_artifact";

    static void prepare(State& state) {
        const ContextArtifactData& data = state.data;
        // Called only for its check; the returned names are discarded.
        core::name_of(data.kind, "context_artifact: kind");
        core::name_of(data.placement, "context_artifact: placement");
        // Equal ends pass: 7..7 is accepted, 8..7 throws.
        if (data.covers_from_sequence > data.covers_through_sequence) {
            throw std::invalid_argument("context_artifact: covers_from_sequence " +
                                        std::to_string(data.covers_from_sequence) +
                                        " is above covers_through_sequence " +
                                        std::to_string(data.covers_through_sequence));
        }
        // The digest is set here from data.content, never taken from the caller.
        state.content_digest = core::sha256_digest(core::canonical_json(data.content));
    }

    static json body(const State& state) {
        json body = core::fields_body(state.data, kType);
        // Added outside fields_body because the digest lives in the state, not in the data.
        body["content_digest"] = state.content_digest;
        return body;
    }

    static ContextArtifactData read(const json& body) {
        core::RecordReader reader(body, std::string(kType));
        ContextArtifactData data = core::take_fields<ContextArtifactData>(reader, kType);
        reader.string("content_digest");  // derived: recomputed, and the text compared whole
        reader.finish();
        return data;
    }
};

ContextArtifact ContextArtifact::create(ContextArtifactData data) {
    State state;
    state.data = std::move(data);
    // Only the data is set here; content_digest is left for Codec::prepare to fill.
    return ContextArtifact(core::sealing::seal<Codec>(std::move(state)));
}

ContextArtifact ContextArtifact::parse(std::string_view text) { return ContextArtifact(core::sealing::open<Codec, State>(text)); }

std::string ContextArtifact::serialize_canonical() const { return core::sealing::canonical_text<Codec>(*state_); }

}  // namespace tovaline::context
