/*
 * Collects every password a PostgreSQL connection string could carry and removes each one from a
 * message. password_candidates reads the string in three independent ways and keeps every value
 * any of them yields, raw and percent-decoded. redact_secrets then passes the candidates, longest
 * first, to core::redact_secret one after another on the same message. The connection string is
 * only read, so an unparsable string still yields candidates.
 */
#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tovaline/core/redact.hpp"
#include "tovaline/postgres/connection.hpp"

namespace tovaline::postgres {
namespace {

// Returns the value of one hex digit in either case, or -1 for any other character, which
// percent_decoded treats as "not an escape".
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes each "%XY" with two hex digits into one byte and leaves anything else as it is: "p%41ss"
// gives "pAss", while "a%zz" and a trailing "%4" stay literal.
std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // The bounds checks let a '%' in the last two positions fall through to be copied
            // as-is, with no read past the end.
            const int high = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Passwords a connection string may carry, found without trusting it to parse:
// libpq's own reading when it parses, and a plain reading of the URI userinfo,
// a URI query "password=" and a key=value "password =" otherwise.
std::set<std::string> password_candidates(std::string_view conn_str) {
    std::set<std::string> found;
    // Both forms are kept because a message may quote the password as written in the string or as
    // decoded, and an empty value is skipped.
    const auto add = [&found](std::string_view raw) {
        if (raw.empty()) return;
        found.emplace(raw);
        found.insert(percent_decoded(raw));
    };

    char* error = nullptr;
    // A failed parse returns null, so only the plain readings below apply; the error text is
    // released either way.
    if (PQconninfoOption* options = PQconninfoParse(std::string(conn_str).c_str(), &error)) {
        for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
            if (option->val != nullptr && std::string_view(option->keyword) == "password") add(option->val);
        }
        PQconninfoFree(options);
    }
    PQfreemem(error);

    if (const std::size_t scheme = conn_str.find("://"); scheme != std::string_view::npos) {
        std::string_view rest = conn_str.substr(scheme + 3);
        const std::size_t query = rest.find('?');
        const std::string_view authority = rest.substr(0, query);
        if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
            const std::string_view userinfo = authority.substr(0, at);
            if (const std::size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
                add(userinfo.substr(colon + 1));
            }
        }
        if (query != std::string_view::npos) {
            std::string_view params = rest.substr(query + 1);
            while (!params.empty()) {
                const std::size_t amp = params.find('&');
                const std::string_view pair = params.substr(0, amp);
                // 9 is the length of "password=", so the value starts right after the '='.
                if (pair.starts_with("password=")) add(pair.substr(9));
                params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
            }
        }
    }

    // Each occurrence of "password" is tried, with optional spaces around a following '='; an
    // occurrence not followed by '=' is skipped.
    for (std::size_t at = conn_str.find("password"); at != std::string_view::npos;
         at = conn_str.find("password", at + 1)) {
        std::size_t i = at + 8;
        while (i < conn_str.size() && std::isspace(static_cast<unsigned char>(conn_str[i]))) ++i;
        if (i >= conn_str.size() || conn_str[i] != '=') continue;
        ++i;
        while (i < conn_str.size() && std::isspace(static_cast<unsigned char>(conn_str[i]))) ++i;
        std::size_t end = i;
        // A quoted value runs to the next quote, or to the end of the string when none follows:
        // "password = 'a b'" gives "a b".
        if (i < conn_str.size() && conn_str[i] == '\'') {
            end = conn_str.find('\'', i + 1);
            add(conn_str.substr(i + 1, (end == std::string_view::npos ? conn_str.size() : end) - i - 1));
            continue;
        }
        // An unquoted value stops at whitespace or '&', so this pass also catches the query form
        // "?password=x&sslmode=require".
        while (end < conn_str.size() && !std::isspace(static_cast<unsigned char>(conn_str[end])) &&
               conn_str[end] != '&') {
            ++end;
        }
        add(conn_str.substr(i, end - i));
    }
    return found;
}

}  // namespace

std::string redact_secrets(std::string message, std::string_view conn_str) {
    // Longest first, so a password that contains another candidate goes whole.
    std::set<std::string> candidates = password_candidates(conn_str);
    std::vector<std::string> ordered(candidates.begin(), candidates.end());
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const std::string& secret : ordered) message = core::redact_secret(std::move(message), secret);
    return message;
}

}  // namespace tovaline::postgres
