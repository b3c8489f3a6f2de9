#pragma once
// Case in protocol text (header names, media types, host names, labels):
// ASCII letters only, whatever the process's locale. The C library's tolower
// follows LC_CTYPE, where in Turkish the lower case of 'I' is not 'i'.

#include <string>
#include <string_view>

namespace tovaline::core {

constexpr char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lowercase(std::string text) {
    for (char& c : text) c = ascii_lower(c);
    return text;
}

constexpr bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

}  // namespace tovaline::core
