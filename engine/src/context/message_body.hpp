#pragma once
// A chat message in a sealed record's canonical body: every field, the
// engine-side annotations that Python never sees included, always all present.

#include "tovaline/core/record_fields.hpp"
#include "tovaline/core/record_reader.hpp"
#include "tovaline/core/json.hpp"
#include "tovaline/model/chat.hpp"

namespace tovaline::context::detail {

json message_body(const model::ChatMessage& message);
model::ChatMessage read_message(const json& body);

}  // namespace tovaline::context::detail

namespace tovaline::core {

// A message field of a sealed record is its whole body, as an object.
template <>
struct FieldEncoding<model::ChatMessage> {
    static void put(json& body, std::string_view name, const model::ChatMessage& message, std::string_view) {
        body[std::string(name)] = context::detail::message_body(message);
    }
    static model::ChatMessage take(RecordReader& reader, std::string_view name, std::string_view) {
        return context::detail::read_message(reader.object(name));
    }
};

}  // namespace tovaline::core
