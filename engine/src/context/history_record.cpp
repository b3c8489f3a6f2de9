/*
 * Builds, parses and serializes RuntimeHistoryRecord through core sealing. HistoryRecordCodec
 * supplies the record type name, the body made from the data's fields, and how to read them back.
 * create seals new data, parse opens sealed text, and serialize_canonical yields the text that
 * history feeds join and hash.
 */
#include "tovaline/context/history_record.hpp"

#include "message_body.hpp"
#include "tovaline/core/enum_names.hpp"
#include "tovaline/core/sealing.hpp"

namespace tovaline::context {
namespace {

using HistoryRecordState = core::SealedState<RuntimeHistoryRecordData>;

struct HistoryRecordCodec {
    static constexpr std::string_view kType = "runtime_history_record";

    // name_of is called only to check trust against RuntimeTrustClass's names before sealing; the
    // name it returns is discarded.
    static void prepare(HistoryRecordState& state) { core::name_of(state.data.trust, "runtime_history_record: trust"); }

    static json body(const HistoryRecordState& state) { return core::fields_body(state.data, kType); }

    static RuntimeHistoryRecordData read(const json& body) {
        return core::read_fields<RuntimeHistoryRecordData>(body, kType);
    }
};

}  // namespace

RuntimeHistoryRecord RuntimeHistoryRecord::create(RuntimeHistoryRecordData data) {
    return RuntimeHistoryRecord(core::sealing::seal<HistoryRecordCodec>(HistoryRecordState{std::move(data), {}}));
}

RuntimeHistoryRecord RuntimeHistoryRecord::parse(std::string_view text) {
    return RuntimeHistoryRecord(core::sealing::open<HistoryRecordCodec, HistoryRecordState>(text));
}

std::string RuntimeHistoryRecord::serialize_canonical() const {
    return core::sealing::canonical_text<HistoryRecordCodec>(*state_);
}

}  // namespace tovaline::context
