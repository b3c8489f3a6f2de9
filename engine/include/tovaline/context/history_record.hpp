#pragma once
// One entry of a history feed: a chat message with its trust class, where it
// sits in its feed, and optionally the source payload it was taken from.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tovaline/context/enumerations.hpp"
#include "tovaline/core/record_fields.hpp"
#include "tovaline/core/sealed_state.hpp"
#include "tovaline/core/json.hpp"
#include "tovaline/model/chat.hpp"

namespace tovaline::context {

struct RuntimeHistoryRecordData {
    std::string feed_id;
    std::uint64_t sequence = 0;
    std::string message_id;
    RuntimeTrustClass trust = RuntimeTrustClass::UntrustedInput;
    model::ChatMessage message;
    std::optional<json> source_payload;
    std::optional<std::string> source_media_type;
    std::optional<std::string> predecessor_id;
};

// Sealed: immutable, identified by the digest of its canonical text, which
// carries every field (the source payload and media type and the message's
// engine-side annotations included).
class RuntimeHistoryRecord {
public:
    // std::invalid_argument for a record that has no canonical text (invalid
    // UTF-8, a non-finite number, too deep or too large, an unknown trust class).
    static RuntimeHistoryRecord create(RuntimeHistoryRecordData data);
    // std::invalid_argument unless `text` is exactly a record's canonical text.
    static RuntimeHistoryRecord parse(std::string_view text);

    const std::string& feed_id() const { return state_->data.feed_id; }
    std::uint64_t sequence() const { return state_->data.sequence; }
    const std::string& message_id() const { return state_->data.message_id; }
    RuntimeTrustClass trust() const { return state_->data.trust; }
    const model::ChatMessage& message() const { return state_->data.message; }
    const std::optional<json>& source_payload() const { return state_->data.source_payload; }
    const std::optional<std::string>& source_media_type() const { return state_->data.source_media_type; }
    const std::optional<std::string>& predecessor_id() const { return state_->data.predecessor_id; }
    const RuntimeHistoryRecordData& data() const { return state_->data; }  // the sealed input record
    const std::string& id() const { return state_->id; }
    std::string serialize_canonical() const;

private:
    explicit RuntimeHistoryRecord(core::SealedHandle<RuntimeHistoryRecordData> state) : state_(std::move(state)) {}
    core::SealedHandle<RuntimeHistoryRecordData> state_;
};

}  // namespace tovaline::context

namespace tovaline::core {

template <>
struct RecordFields<context::RuntimeHistoryRecordData> {
    using D = context::RuntimeHistoryRecordData;
    static constexpr auto kFields = std::tuple{
        field<&D::feed_id>("feed_id"),
        field<&D::sequence>("sequence"),
        field<&D::message_id>("message_id"),
        field<&D::trust>("trust"),
        field<&D::message>("message"),
        field<&D::source_payload>("source_payload"),
        field<&D::source_media_type>("source_media_type"),
        field<&D::predecessor_id>("predecessor_id"),
    };
};

}  // namespace tovaline::core
