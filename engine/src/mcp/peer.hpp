#pragma once
// A server as the client's messages name it, and the credentials the client
// sends it. Whatever the server chose (a protocol version, a tool name, its
// account of an error) may echo one of them back, so every such text a message
// quotes passes through here: each credential masked, then cut to length, so
// no piece of one survives the cut.

#include <string>
#include <string_view>
#include <vector>

#include "tovaline/http/http.hpp"

namespace tovaline::mcp {

class Peer {
public:
    explicit Peer(std::string name) : name_(std::move(name)) {}

    // "MCP server 'name'" or "MCP server <url>".
    const std::string& name() const noexcept { return name_; }

    // This peer with the values of `headers` among its secrets: each whole value
    // and, of one with an authentication scheme ("Bearer <token>"), the
    // credential alone as well, which a server may echo by itself.
    Peer with_secrets(const http::Headers& headers) const;

    // `text` with every secret replaced by "***".
    std::string redacted(std::string text) const;
    // The server's own account of something, redacted and cut to the quoted length.
    std::string excerpt(std::string_view text) const;
    // A name the server chose, redacted, cut and between quotes, its control characters shown.
    std::string quote(std::string_view text) const;

private:
    std::string name_;
    std::vector<std::string> secrets_;  // longest first: a credential inside a longer value goes with it
};

}  // namespace tovaline::mcp
