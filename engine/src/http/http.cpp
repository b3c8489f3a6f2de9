/*
 * Header lookup and validation used by the HTTP code: find_header compares names without regard to
 * ASCII case and returns the value of the first match, while check_header_field throws
 * std::invalid_argument, its message starting with `what`, for an empty name, a name holding a
 * non-token character, or a value holding CR, LF or NUL.
 */
#include "tovaline/http/http.hpp"

#include "tovaline/core/ascii_case.hpp"

#include <string>

namespace tovaline::http {

namespace {

// RFC 9110 token characters.
bool is_token_char(char c) noexcept {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (core::equal_ignoring_ascii_case(key, name)) return value;
    return std::nullopt;
}

void check_header_field(std::string_view name, std::string_view value, std::string_view what) {
    const std::string prefix(what);
    if (name.empty()) throw std::invalid_argument(prefix + " name is empty");
    for (const char c : name)
        if (!is_token_char(c))
            throw std::invalid_argument(prefix + " name contains a character not allowed in a header name");
    // The explicit length 3 puts the NUL into the set; a plain literal would end at it and leave
    // NUL unchecked.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        throw std::invalid_argument(prefix + " contains CR, LF or NUL");
}

}  // namespace tovaline::http
