#pragma once
// Identifiers the engine makes for records and protocol messages.

#include <string>

namespace tovaline::core {

// A version-7 UUID in its 36-character text form: 48 bits of Unix milliseconds,
// then random bits. Ids made later sort after ids made earlier (to the
// millisecond), which keeps a store's natural order close to creation order.
std::string new_uuid_v7();

}  // namespace tovaline::core
