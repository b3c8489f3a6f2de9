/*
 * Seals and reads context epochs through EpochCodec and the core sealing helpers. The codec checks
 * only two things: that guarantee_profile has a name and that the raw window does not run
 * backwards. The body is just the data's fields under the type tag.
 */
#include "tovaline/context/context_epoch.hpp"

#include "tovaline/core/enum_names.hpp"
#include "tovaline/core/sealing.hpp"

namespace tovaline::context {
namespace {

using EpochState = core::SealedState<ContextEpochData>;

struct EpochCodec {
    static constexpr std::string_view kType = "context_epoch";

    static void prepare(EpochState& state) {
        const ContextEpochData& data = state.data;
        // Called only for its check; the name it returns is discarded.
        core::name_of(data.guarantee_profile, "context_epoch: guarantee_profile");
        // 3..3 passes and 4..3 throws; an assembly receipt's raw history must fall inside this
        // window.
        if (data.raw_from_sequence > data.raw_through_sequence) {
            throw std::invalid_argument("context_epoch: raw_from_sequence " + std::to_string(data.raw_from_sequence) +
                                        " is above raw_through_sequence " +
                                        std::to_string(data.raw_through_sequence));
        }
    }

    static json body(const EpochState& state) { return core::fields_body(state.data, kType); }

    static ContextEpochData read(const json& body) { return core::read_fields<ContextEpochData>(body, kType); }
};

}  // namespace

ContextEpoch ContextEpoch::create(ContextEpochData data) {
    // The second member of the sealed state starts empty.
    return ContextEpoch(core::sealing::seal<EpochCodec>(EpochState{std::move(data), {}}));
}

ContextEpoch ContextEpoch::parse(std::string_view text) { return ContextEpoch(core::sealing::open<EpochCodec, EpochState>(text)); }

std::string ContextEpoch::serialize_canonical() const { return core::sealing::canonical_text<EpochCodec>(*state_); }

}  // namespace tovaline::context
