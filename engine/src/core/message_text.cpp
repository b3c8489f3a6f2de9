/*
 * Turns arbitrary bytes into text fit for a message. printable keeps well-formed UTF-8, and
 * escapes control characters and bytes that start no valid sequence as \xNN. printable_ascii
 * escapes every byte outside 0x20..0x7e. The excerpt functions cut at a byte bound on a character
 * boundary and mark the cut with "...". failure_summary keeps the first paragraph of an
 * exception's message.
 */
#include "tovaline/core/message_text.hpp"

#include <algorithm>
#include <cstddef>

#include "tovaline/core/concat.hpp"
#include "tovaline/core/utf8.hpp"

namespace tovaline::core {

namespace {

void append_escaped(std::string& out, unsigned char byte) {
    static constexpr char digits[] = "0123456789abcdef";
    out += "\\x";
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0f]);
}

// Length of the well-formed UTF-8 sequence that starts `text`, or 0 when the
// first byte does not start one.
std::size_t sequence_length(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text.front());
    // Leads 0x80..0xc1 give 0: they are continuation bytes or overlong two-byte leads, which never
    // start a well-formed sequence.
    const std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 ? 2 : 0;
    if (length == 0 || text.size() < length) return 0;
    return is_valid_utf8(text.substr(0, length)) ? length : 0;
}

}  // namespace

std::string with_article(std::string_view noun) {
    // Only the first letter is judged, so "hour" gets "a" and "unit" gets "an".
    const bool vowel = !noun.empty() && std::string_view("aeiouAEIOU").find(noun.front()) != std::string_view::npos;
    return (vowel ? "an " : "a ") + std::string(noun);
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if (is_ascii_control(byte)) {
                append_escaped(out, byte);
            } else {
                out.push_back(static_cast<char>(byte));
            }
            ++i;
            continue;
        }
        // The rest of the text is never empty here because i < size, so sequence_length may read
        // its front byte.
        const std::size_t length = sequence_length(text.substr(i));
        // U+0080..U+009F (C1 controls) are C2 80..C2 9F.
        const bool c1_control = length == 2 && byte == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0;
        if (length == 0 || c1_control) {
            // A malformed byte is escaped alone and scanning resumes at the next one: E2 28 A1
            // gives \xe2, then '(', then \xa1.
            const std::size_t count = length == 0 ? 1 : length;
            for (std::size_t k = 0; k < count; ++k) append_escaped(out, static_cast<unsigned char>(text[i + k]));
            i += count;
            continue;
        }
        out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

std::string printable_ascii(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte <= 0x7e) {
            out.push_back(c);
        } else {
            append_escaped(out, byte);
        }
    }
    return out;
}

std::string quote(std::string_view text) { return concat("'", printable(text), "'"); }

bool holds_control_character(std::string_view text) noexcept {
    return std::any_of(text.begin(), text.end(), [](char c) { return is_ascii_control(static_cast<unsigned char>(c)); });
}

namespace {

// Where `text` is cut to keep at most `max_bytes`, on a character boundary.
std::size_t cut_at(std::string_view text, std::size_t max_bytes) {
    std::size_t cut = std::min(text.size(), max_bytes);
    while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

}  // namespace

std::string excerpt(std::string_view text, std::size_t max_bytes) {
    const std::size_t cut = cut_at(text, max_bytes);
    std::string out;
    for (const char c : text.substr(0, cut)) {
        const auto byte = static_cast<unsigned char>(c);
        // Unlike printable_excerpt, controls become spaces, and other bytes pass unescaped.
        out.push_back(is_ascii_control(byte) ? ' ' : c);
    }
    if (cut < text.size()) out += "...";
    return out;
}

std::string printable_excerpt(std::string_view text, std::size_t max_bytes) {
    const std::size_t cut = cut_at(text, max_bytes);
    // The cut comes before escaping, so the bound counts source bytes, and each escaped byte takes
    // four output characters.
    return printable(text.substr(0, cut)) + (cut < text.size() ? "..." : "");
}

std::string failure_summary(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::string what = e.what();
        // With no blank line, find gives npos and the whole message is kept.
        return what.substr(0, what.find("\n\n"));
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace tovaline::core
