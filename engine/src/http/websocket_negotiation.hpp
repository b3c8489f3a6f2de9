#pragma once
// The two things a WebSocket server may select in its handshake reply, an
// extension and a subprotocol, are sound only when the client offered them in
// its upgrade request (RFC 6455, section 4.1); the client offers neither on its
// own, only what a caller's headers name.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovaline/http/http.hpp"

namespace tovaline::http {

// What the reply selected that `upgrade_headers` did not offer ("extension
// 'x'", "subprotocol 'y'"), given the values of the reply's
// Sec-WebSocket-Extensions and Sec-WebSocket-Protocol fields; nullopt when it
// selected only what was offered. A name is the server's choice: `secret` in
// it is redacted before the name is shortened.
std::optional<std::string> unoffered_selection(const Headers& upgrade_headers,
                                               const std::vector<std::string_view>& reply_extensions,
                                               const std::vector<std::string_view>& reply_protocols,
                                               std::string_view secret);

}  // namespace tovaline::http
