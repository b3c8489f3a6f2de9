#pragma once
// Keeping secrets out of messages. A message that quotes outside text (a
// server's error, a database's complaint) passes through here before it is cut
// to length, so no part of a secret can survive a cut.

#include <string>
#include <string_view>

namespace tovaline::core {

// `text` with every occurrence of `secret` replaced by "***" (an empty secret
// changes nothing).
std::string redact_secret(std::string text, std::string_view secret);

}  // namespace tovaline::core
