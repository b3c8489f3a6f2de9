/*
 * Checks, splits and normalises URLs with libcurl's URL parser, and percent-encodes text. Each
 * public function parses through parse_absolute, so every one rejects the same malformed input (no
 * "://", an embedded NUL, no host, user information) with std::invalid_argument prefixed by the
 * caller's `what`. Each function then reads the parts it needs through url_part, which frees
 * libcurl's strings when they go out of scope.
 */
#include "tovaline/http/endpoint.hpp"

#include "tovaline/core/ascii_case.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <stdexcept>
#include <string>

namespace tovaline::http {

namespace {

struct URLDeleter {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
    void operator()(char* text) const noexcept { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// Null both when libcurl fails and when the URL has no such part, so callers use null to mean
// "absent".
CurlText url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return nullptr;
    return CurlText(text);
}

bool is_loopback_host(std::string host) {
    host = core::ascii_lowercase(std::move(host));
    if (host == "localhost" || host == "[::1]") return true;
    // 127.0.0.0/8 in dotted-quad form only.
    if (!host.starts_with("127.")) return false;
    int parts = 0;
    std::size_t start = 0;
    // The `<=` lets the final part, which has no dot after it, be checked once with `dot` set to
    // the end.
    while (start <= host.size()) {
        std::size_t dot = host.find('.', start);
        if (dot == std::string::npos) dot = host.size();
        const std::string part = host.substr(start, dot - start);
        if (part.empty() || part.size() > 3) return false;
        for (char c : part)
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        // At most three digits, so stoi cannot overflow here.
        if (std::stoi(part) > 255) return false;
        ++parts;
        start = dot + 1;
    }
    return parts == 4;
}

using URLHandle = std::unique_ptr<CURLU, URLDeleter>;

// An absolute URL with a scheme and a host and no user information, or
// std::invalid_argument whose message starts with `prefix`.
URLHandle parse_absolute(std::string_view url, const std::string& prefix) {
    URLHandle handle(curl_url());
    if (!handle) throw std::bad_alloc();
    const std::string text(url);
    // Only absolute URLs with an explicit scheme are accepted; libcurl reads a C
    // string, so a NUL would make it check (and later call) a shorter URL.
    if (text.find("://") == std::string::npos || text.find('\0') != std::string::npos ||
        curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        throw std::invalid_argument(prefix + " is not a valid absolute URL");
    }
    const CurlText scheme = url_part(handle.get(), CURLUPART_SCHEME);
    const CurlText host = url_part(handle.get(), CURLUPART_HOST);
    if (!scheme || !host || *host == '\0') throw std::invalid_argument(prefix + " has no host");
    if (url_part(handle.get(), CURLUPART_USER) || url_part(handle.get(), CURLUPART_PASSWORD)) {
        throw std::invalid_argument(prefix + " must not carry user information");
    }
    return handle;
}

}  // namespace

// Only https passes outright. Plain http passes only for a loopback host when the caller allows
// it, and any other scheme is refused.
void check_endpoint(std::string_view url, bool allow_insecure_loopback, std::string_view what) {
    const std::string prefix(what);
    const URLHandle handle = parse_absolute(url, prefix);
    const std::string scheme_text = url_part(handle.get(), CURLUPART_SCHEME).get();
    if (scheme_text == "https") return;
    if (scheme_text == "http") {
        if (allow_insecure_loopback && is_loopback_host(url_part(handle.get(), CURLUPART_HOST).get())) return;
        throw std::invalid_argument(prefix +
                                    " must use https:// (plain http:// is allowed only for a loopback "
                                    "host with allow_insecure_loopback=True)");
    }
    throw std::invalid_argument(prefix + " must use https://");
}

URLParts split_url(std::string_view url, std::string_view what) {
    const std::string prefix(what);
    const URLHandle handle = parse_absolute(url, prefix);
    const CurlText path = url_part(handle.get(), CURLUPART_PATH);
    // The empty third field is the port, filled in just below.
    URLParts parts{url_part(handle.get(), CURLUPART_SCHEME).get(), url_part(handle.get(), CURLUPART_HOST).get(), "",
                   path ? path.get() : "/"};
    if (parts.host.size() > 2 && parts.host.front() == '[' && parts.host.back() == ']')
        parts.host = parts.host.substr(1, parts.host.size() - 2);
    if (const CurlText port = url_part(handle.get(), CURLUPART_PORT)) {
        parts.port = port.get();
    } else {
        parts.port = parts.scheme == "https" || parts.scheme == "wss" ? "443" : "80";
    }
    if (const CurlText query = url_part(handle.get(), CURLUPART_QUERY)) parts.target.append("?").append(query.get());
    return parts;
}

std::string url_origin(std::string_view url, std::string_view what) {
    const std::string prefix(what);
    const URLHandle handle = parse_absolute(url, prefix);
    const std::string scheme = core::ascii_lowercase(url_part(handle.get(), CURLUPART_SCHEME).get());
    if (scheme != "http" && scheme != "https") throw std::invalid_argument(prefix + " must use http:// or https://");
    const std::string host = core::ascii_lowercase(url_part(handle.get(), CURLUPART_HOST).get());
    char* port = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK || port == nullptr)
        throw std::invalid_argument(prefix + " has no port");
    const CurlText port_text(port);
    return scheme + "://" + host + ":" + port_text.get();
}

// Keeps the unreserved characters (letters, digits, "-", ".", "_", "~") and writes every other
// byte as "%" plus two uppercase hex digits, high nibble first. For example a space (0x20) becomes
// "%20" and "é" in UTF-8 becomes "%C3%A9".
std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
        }
    }
    return out;
}

}  // namespace tovaline::http
