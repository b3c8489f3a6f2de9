/*
 * Builds the list of secrets a Peer masks in server text, and masks them before any cut to length
 * or quoting.
 */
#include "peer.hpp"

#include <algorithm>
#include <utility>

#include "tovaline/core/message_text.hpp"
#include "tovaline/core/redact.hpp"

namespace tovaline::mcp {

Peer Peer::with_secrets(const http::Headers& headers) const {
    Peer peer = *this;
    for (const auto& [name, value] : headers) {
        peer.secrets_.push_back(value);
        // For "Bearer abc", both "Bearer abc" and "abc" are added; the split is at the last space,
        // and a value with no space adds only itself.
        if (const auto space = value.find_last_of(' '); space != std::string::npos)
            peer.secrets_.push_back(value.substr(space + 1));
    }
    // Longest first keeps "Bearer abc" masked whole; if "abc" went first, "Bearer ***" would
    // remain and the scheme would show.
    std::stable_sort(peer.secrets_.begin(), peer.secrets_.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return peer;
}

std::string Peer::redacted(std::string text) const {
    for (const std::string& secret : secrets_) text = core::redact_secret(std::move(text), secret);
    return text;
}

std::string Peer::excerpt(std::string_view text) const { return core::excerpt(redacted(std::string(text))); }

std::string Peer::quote(std::string_view text) const {
    return "'" + core::printable_excerpt(redacted(std::string(text))) + "'";
}

}  // namespace tovaline::mcp
