#include "tovaline/context/history_record.hpp"

#include "message_body.hpp"
#include "tovaline/core/enum_names.hpp"
#include "tovaline/core/sealing.hpp"

namespace tovaline::context {
namespace {

using State = core::SealedState<RuntimeHistoryRecordData>;

struct HistoryRecordCodec {
    static constexpr std::string_view kType = "runtime_history_record";

    static void prepare(State& state) { core::name_of(state.data.trust, "runtime_history_record: trust"); }

    static json body(const State& state) {
        const RuntimeHistoryRecordData& data = state.data;
        json body = {
            {"feed_id", data.feed_id},
            {"sequence", data.sequence},
            {"message_id", data.message_id},
            {"trust", core::name_of(data.trust, kType)},
            {"message", detail::message_body(data.message)},
        };
        // Absent optionals have no member, so absent and empty stay apart.
        if (data.source_payload) body["source_payload"] = *data.source_payload;
        if (data.source_media_type) body["source_media_type"] = *data.source_media_type;
        if (data.predecessor_id) body["predecessor_id"] = *data.predecessor_id;
        return body;
    }

    static RuntimeHistoryRecordData read(const json& body) {
        core::RecordReader reader(body, std::string(kType));
        RuntimeHistoryRecordData data;
        data.feed_id = reader.string("feed_id");
        data.sequence = reader.u64("sequence");
        data.message_id = reader.string("message_id");
        data.trust = core::read_member<RuntimeTrustClass>(reader, "trust");
        data.message = detail::read_message(reader.object("message"));
        data.source_payload = reader.optional_value("source_payload");
        data.source_media_type = reader.optional_string("source_media_type");
        data.predecessor_id = reader.optional_string("predecessor_id");
        reader.finish();
        return data;
    }
};

}  // namespace

RuntimeHistoryRecord RuntimeHistoryRecord::create(RuntimeHistoryRecordData data) {
    return RuntimeHistoryRecord(core::sealing::seal<HistoryRecordCodec>(State{std::move(data), {}}));
}

RuntimeHistoryRecord RuntimeHistoryRecord::parse(std::string_view text) {
    return RuntimeHistoryRecord(core::sealing::open<HistoryRecordCodec, State>(text));
}

std::string RuntimeHistoryRecord::serialize_canonical() const {
    return core::sealing::canonical_text<HistoryRecordCodec>(*state_);
}

}  // namespace tovaline::context
