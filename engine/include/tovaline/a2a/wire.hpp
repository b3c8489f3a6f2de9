#pragma once
// The JSON form of the A2A records, as protocol version 0.3.0 writes them
// (camelCase members, a "kind" member on parts, messages and tasks).
//
// Readers take text from a remote agent: a member of the wrong JSON type fails
// with std::runtime_error naming the member's path ("result.history[1].role"),
// members this client does not know are ignored, and an absent optional member
// reads as empty.

#include <string>

#include "tovaline/a2a/records.hpp"
#include "tovaline/core/json.hpp"

namespace tovaline::a2a {

// The protocol version this client speaks.
inline constexpr const char* kProtocolVersion = "0.3.0";

json part_to_json(const Part& part);
json message_to_json(const Message& message);

// `where` names the value in messages ("result").
Part part_from_json(const json& value, const std::string& where);
Message message_from_json(const json& value, const std::string& where);
Task task_from_json(const json& value, const std::string& where);
AgentCard agent_card_from_json(const json& value, const std::string& where);

}  // namespace tovaline::a2a
