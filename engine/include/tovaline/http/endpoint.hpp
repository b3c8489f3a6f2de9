#pragma once
// Where a client may send credentials: the checks made once, when a client is
// configured, so that a key never leaves over plain text to a remote host.

#include <string>
#include <string_view>

namespace tovaline::http {

// Accepts an https:// URL with a host; a plain http:// URL only when
// `allow_insecure_loopback` is set and the host is a loopback address
// (localhost, 127.0.0.0/8, ::1). Anything else (other schemes, user
// information, a missing host, an unparsable URL) throws std::invalid_argument
// whose message starts with `what`.
void check_endpoint(std::string_view url, bool allow_insecure_loopback, std::string_view what);

// The parts of an absolute URL a client connects with. `host` is without the
// brackets of an IPv6 literal; `port` is the URL's, else the scheme's default
// (80 for http and ws, 443 for https and wss); `target` is the path and query.
struct URLParts {
    std::string scheme;
    std::string host;
    std::string port;
    std::string target;
};

// Splits `url`; std::invalid_argument naming `what` when it cannot be read.
URLParts split_url(std::string_view url, std::string_view what);
// The origin of an http:// or https:// URL: "scheme://host:port", scheme and
// host in lower case and the port always written (the scheme's default when the
// URL names none), so two URLs reach the same server exactly when their origins
// are equal. Throws std::invalid_argument, whose message starts with `what`, for
// anything else (other schemes, user information, no host, not absolute).
std::string url_origin(std::string_view url, std::string_view what);

// Percent-encodes everything but the unreserved characters, so the text is safe
// as one path segment or one query value.
std::string percent_encode(std::string_view text);

}  // namespace tovaline::http
