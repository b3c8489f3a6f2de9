#include "tovaline/context/context_epoch.hpp"

#include "tovaline/core/enum_names.hpp"
#include "tovaline/core/sealing.hpp"

namespace tovaline::context {
namespace {

using State = core::SealedState<ContextEpochData>;

struct EpochCodec {
    static constexpr std::string_view kType = "context_epoch";

    static void prepare(State& state) {
        const ContextEpochData& data = state.data;
        core::name_of(data.guarantee_profile, "context_epoch: guarantee_profile");
        if (data.raw_from_sequence > data.raw_through_sequence) {
            throw std::invalid_argument("context_epoch: raw_from_sequence " + std::to_string(data.raw_from_sequence) +
                                        " is above raw_through_sequence " +
                                        std::to_string(data.raw_through_sequence));
        }
    }

    static json body(const State& state) {
        const ContextEpochData& data = state.data;
        json body = {
            {"run_id", data.run_id},
            {"sequence", data.sequence},
            {"feed_id", data.feed_id},
            {"raw_from_sequence", data.raw_from_sequence},
            {"raw_through_sequence", data.raw_through_sequence},
            {"raw_window_digest", data.raw_window_digest},
            {"artifact_ids", data.artifact_ids},
            {"guarantee_profile", core::name_of(data.guarantee_profile, kType)},
        };
        if (data.predecessor_id) body["predecessor_id"] = *data.predecessor_id;
        return body;
    }

    static ContextEpochData read(const json& body) {
        core::RecordReader reader(body, std::string(kType));
        ContextEpochData data;
        data.run_id = reader.string("run_id");
        data.sequence = reader.u64("sequence");
        data.predecessor_id = reader.optional_string("predecessor_id");
        data.feed_id = reader.string("feed_id");
        data.raw_from_sequence = reader.u64("raw_from_sequence");
        data.raw_through_sequence = reader.u64("raw_through_sequence");
        data.raw_window_digest = reader.string("raw_window_digest");
        data.artifact_ids = reader.strings("artifact_ids");
        data.guarantee_profile = core::read_member<RuntimeGuaranteeProfile>(reader, "guarantee_profile");
        reader.finish();
        return data;
    }
};

}  // namespace

ContextEpoch ContextEpoch::create(ContextEpochData data) {
    return ContextEpoch(core::sealing::seal<EpochCodec>(State{std::move(data), {}}));
}

ContextEpoch ContextEpoch::parse(std::string_view text) { return ContextEpoch(core::sealing::open<EpochCodec, State>(text)); }

std::string ContextEpoch::serialize_canonical() const { return core::sealing::canonical_text<EpochCodec>(*state_); }

}  // namespace tovaline::context
