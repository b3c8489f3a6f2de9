#include "websocket_negotiation.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <algorithm>

#include "tovaline/core/message_text.hpp"
#include "tovaline/core/redact.hpp"

namespace tovaline::http {

namespace {

namespace beast = boost::beast;

// The names listed by every field `name` of the upgrade: extension names (their
// parameters left out) or subprotocols.
std::vector<std::string> offered(const Headers& headers, std::string_view name, bool extensions) {
    std::vector<std::string> names;
    for (const auto& [field, value] : headers) {
        if (!beast::iequals(field, name)) continue;
        if (extensions) {
            for (const auto& extension : beast::http::ext_list{value}) names.emplace_back(extension.first);
        } else {
            for (const auto& token : beast::http::token_list{value}) names.emplace_back(token);
        }
    }
    return names;
}

// How a message names what the server sent: short, a server's text may be
// long, and redacted first, so that no part of the secret survives the cut.
std::string named(std::string_view what, std::string_view value, std::string_view secret) {
    return std::string(what) + " " + core::quote(core::excerpt(core::redact_secret(std::string(value), secret), 100));
}

bool listed(const std::vector<std::string>& names, std::string_view name) {
    return std::any_of(names.begin(), names.end(), [name](const std::string& offered_name) {
        return beast::iequals(offered_name, name);
    });
}

}  // namespace

std::optional<std::string> unoffered_selection(const Headers& upgrade_headers,
                                               const std::vector<std::string_view>& reply_extensions,
                                               const std::vector<std::string_view>& reply_protocols,
                                               std::string_view secret) {
    const auto extensions = offered(upgrade_headers, "Sec-WebSocket-Extensions", true);
    for (const std::string_view value : reply_extensions) {
        bool any_named = false;
        for (const auto& extension : beast::http::ext_list{value}) {
            any_named = true;
            if (!listed(extensions, extension.first)) return named("extension", extension.first, secret);
        }
        // A list that cannot be read selects something all the same.
        if (!any_named && value.find_first_not_of(" \t,") != std::string_view::npos)
            return named("extension list", value, secret);
    }
    // One subprotocol, exactly as offered (its name is compared as sent).
    const auto protocols = offered(upgrade_headers, "Sec-WebSocket-Protocol", false);
    if (reply_protocols.size() > 1) return "more than one subprotocol";
    for (const std::string_view value : reply_protocols) {
        if (std::find(protocols.begin(), protocols.end(), value) == protocols.end())
            return named("subprotocol", value, secret);
    }
    return std::nullopt;
}

}  // namespace tovaline::http
