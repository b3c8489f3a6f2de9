/*
 * Checks whether a byte string is well-formed UTF-8. Runs of ASCII are skipped eight bytes per
 * test. Any other byte is read as the lead of a two-, three- or four-byte sequence, which fixes
 * its length and the range of its second byte. The remaining bytes must be continuation bytes.
 */
#include "tovaline/core/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tovaline::core {

bool is_valid_utf8(std::string_view text) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        // ASCII, the common case, eight bytes at a time.
        std::uint64_t chunk = 0;
        if (size - i >= sizeof chunk) {
            std::memcpy(&chunk, bytes + i, sizeof chunk);
            // Each 0x80 in the mask is one byte's high bit, so zero means all eight bytes are
            // ASCII.
            if ((chunk & 0x8080808080808080ULL) == 0) {
                i += sizeof chunk;
                continue;
            }
        }
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80;  // bounds of the second byte (they exclude overlong
        unsigned char high = 0xBF; // forms, surrogates and code points above U+10FFFF)
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // E0 80 80 would spell U+0000 in three bytes, so E0 needs A0 or more; ED A0 would
            // start U+D800.
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        // A truncated tail such as E2 82 fails here.
        if (size - i < length) return false;
        if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
        for (std::size_t k = 2; k < length; ++k) {
            if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) return false;
        }
        i += length;
    }
    return true;
}

}  // namespace tovaline::core
