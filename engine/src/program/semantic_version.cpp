/*
 * Checks a version string by peeling from the right: everything after the first '+' must be
 * dot-separated identifiers, then everything after the first '-' in what remains must be
 * identifiers without leading-zero numbers, and the rest must be exactly three dot-separated
 * numbers.
 */
#include "semantic_version.hpp"

namespace tovaline::program {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text) {
    for (char c : text) {
        if (!is_digit(c)) return false;
    }
    return true;
}

// A number without leading zeros.
bool is_number(std::string_view text) {
    // "0" passes, "01" and "" fail.
    return !text.empty() && all_digits(text) && (text.size() == 1 || text[0] != '0');
}

// Dot-separated, non-empty identifiers; a numeric one of a prerelease has no
// leading zeros.
bool is_identifiers(std::string_view text, bool numeric_without_leading_zero) {
    while (true) {
        const std::size_t dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        if (part.empty()) return false;
        for (char c : part) {
            if (!is_identifier_char(c)) return false;
        }
        // So prerelease "alpha.01" fails, while build "001" passes.
        if (numeric_without_leading_zero && all_digits(part) && !is_number(part)) return false;
        if (dot == std::string_view::npos) return true;
        text.remove_prefix(dot + 1);
    }
}

}  // namespace

bool is_semantic_version(std::string_view text) noexcept {
    std::string_view build;
    if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
        build = text.substr(plus + 1);
        text = text.substr(0, plus);
        if (!is_identifiers(build, false)) return false;
    }
    // Searched only after the build is cut off, so a '-' in the build is never taken as the
    // prerelease start; a later '-' stays inside the prerelease, where identifiers allow it.
    if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
        if (!is_identifiers(text.substr(dash + 1), true)) return false;
        text = text.substr(0, dash);
    }
    for (int part = 0; part < 3; ++part) {
        const std::size_t dot = text.find('.');
        if ((part < 2) == (dot == std::string_view::npos)) return false;
        if (!is_number(text.substr(0, dot))) return false;
        text = part < 2 ? text.substr(dot + 1) : std::string_view();
    }
    return true;
}

}  // namespace tovaline::program
