#include "tovaline/core/json_string.hpp"

#include <cstdint>
#include <cstring>

namespace tovaline::core {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// True when one of the eight bytes of `chunk` is zero (exact, no false positives).
constexpr bool has_zero_byte(std::uint64_t chunk) { return ((chunk - kOnes) & ~chunk & kHighBits) != 0; }

// True when one of the eight bytes needs an escape: a control character, '"' or '\'.
constexpr bool needs_escape(std::uint64_t chunk) {
    const bool control = ((chunk - kOnes * 0x20) & ~chunk & kHighBits) != 0;
    return control || has_zero_byte(chunk ^ (kOnes * '"')) || has_zero_byte(chunk ^ (kOnes * '\\'));
}

void append_escape(unsigned char byte, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0f]);
    }
}

}  // namespace

void append_json_string(std::string_view text, std::string& out) {
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    const char* data = text.data();
    const std::size_t size = text.size();
    std::size_t run = 0;  // start of the bytes not yet written, copied as one piece
    std::size_t i = 0;
    while (i < size) {
        // Long runs of plain text (the common case), eight bytes at a time.
        if (size - i >= sizeof(std::uint64_t)) {
            std::uint64_t chunk = 0;
            std::memcpy(&chunk, data + i, sizeof chunk);
            if (!needs_escape(chunk)) {
                i += sizeof chunk;
                continue;
            }
        }
        const auto byte = static_cast<unsigned char>(data[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') {
            ++i;
            continue;
        }
        out.append(data + run, i - run);
        append_escape(byte, out);
        run = ++i;
    }
    out.append(data + run, size - run);
    out.push_back('"');
}

}  // namespace tovaline::core
