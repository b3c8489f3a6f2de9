#pragma once
// The canonical form of every sealed record (runtime history records, context
// artifacts and epochs, dispatch receipts; later hook definitions and programs):
// one text per record, from which its id follows and from which it is read back.
//
//   {"format":1,"id":"sha256:<64 hex>","record":{...},"type":"<type tag>"}
//
// Canonical JSON: object keys sorted bytewise at every level, no whitespace,
// strings in UTF-8 with only the escapes JSON requires (\" \\ \b \f \n \r \t,
// \u00xx for other control characters), integers in decimal, floating values
// in their shortest round-trip form (always with a '.' or an exponent).
// The id is "sha256:" + 64 lowercase hex digits of the SHA-256 of the same text
// without its "id" member: {"format":1,"record":{...},"type":"<type tag>"}.
//
// Reading is strict: a text is accepted only when it is exactly what sealing
// its record would write, so a changed byte, reordered keys, added whitespace
// or a different escape is refused, and no accepted text carries an id that
// does not match its content.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tovaline/core/json.hpp"

namespace tovaline::core {

inline constexpr std::uint64_t kCanonicalFormat = 1;
// Bounds of every canonical text, on writing and on reading, so that whatever
// is sealed can be read back: 16 MiB, and 64 levels of arrays and objects
// (the envelope's own object included).
inline constexpr std::size_t kMaxCanonicalBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxCanonicalDepth = 64;

// "sha256:" + 64 lowercase hex digits of the SHA-256 of `bytes`.
// std::runtime_error when the digest cannot be computed.
std::string sha256_digest(std::string_view bytes);
// Whether `text` has the form sha256_digest gives.
bool is_sha256_digest(std::string_view text) noexcept;

// Canonical JSON text of a value. std::invalid_argument for a string that is not
// valid UTF-8, a non-finite number, or nesting deeper than `max_depth`.
std::string canonical_json(const json& value, std::size_t max_depth = kMaxCanonicalDepth);

struct SealedText {
    std::string id;
    std::string text;  // the canonical text, id included
};

// Seals one record body under its type tag. std::invalid_argument as for
// canonical_json, or when the text would exceed kMaxCanonicalBytes; the message
// starts with `type`.
SealedText seal_record(std::string_view type, const json& record);

// The canonical text of a record whose id is already known (no digest taken).
std::string sealed_record_text(std::string_view type, std::string_view id, const json& record);

struct OpenedRecord {
    std::string id;  // the id the text claims
    json record;     // the record body, still to be checked by its kind
};

// Reads a text as the envelope of a record of `type`: bounded in size and depth,
// JSON, with exactly the members "format" (this format), "id", "record" (an
// object) and "type" (equal to `type`). It does not decide whether the text is
// canonical: the kind rebuilds its record from the body, seals it again and
// hands both to check_resealed. std::invalid_argument on any failure.
OpenedRecord open_record(std::string_view type, std::string_view text);

// Refuses (std::invalid_argument) a text whose claimed id differs from the id
// of its content, or that differs in any byte from the canonical text.
void check_resealed(std::string_view type, std::string_view text, const OpenedRecord& opened,
                    const SealedText& resealed);

}  // namespace tovaline::core
