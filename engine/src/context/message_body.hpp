#pragma once
// A chat message in a sealed record's canonical body: every field, the
// engine-side annotations that Python never sees included, always all present.

#include "tovaline/core/record_reader.hpp"
#include "tovaline/core/json.hpp"
#include "tovaline/model/chat.hpp"

namespace tovaline::context::detail {

json message_body(const model::ChatMessage& message);
model::ChatMessage read_message(const json& body);

}  // namespace tovaline::context::detail
