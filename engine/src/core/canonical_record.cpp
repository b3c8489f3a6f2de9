/*
 * Builds and checks the canonical text of typed records. A record's body is written as canonical
 * JSON and wrapped in an envelope with the keys format, id, record and type. Its id is the SHA-256
 * digest of that envelope written without the id. seal_record produces both the id and the text,
 * open_record parses text back after checking its size, shape, format and type, and check_resealed
 * compares a resealed record against the text it came from. Every refusal is thrown as
 * std::invalid_argument whose message starts with the record type.
 */
#include "tovaline/core/canonical_record.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <stdexcept>

#include "canonical_writer.hpp"

namespace tovaline::core {
namespace {

// Spliced into the envelope as raw text, so the static_assert keeps it equal to kCanonicalFormat.
constexpr std::string_view kFormatText = "1";
static_assert(kCanonicalFormat == 1, "kFormatText spells the format");

[[noreturn]] void refuse(std::string_view type, std::string_view what) {
    throw std::invalid_argument(std::string(type) + ": " + std::string(what));
}

// The text of a record without and with its id: keys sorted, "format" < "id" <
// "record" < "type".
std::string envelope(std::string_view type, const std::string* id, const std::string& body) {
    std::string out;
    // The 120 extra bytes cover the fixed keys, the format digit, a 71-byte "sha256:" id and the
    // quotes around type, so appending rarely reallocates.
    out.reserve(body.size() + type.size() + 120);
    out += "{\"format\":";
    out += kFormatText;
    if (id != nullptr) {
        out += ",\"id\":\"";
        out += *id;
        out += '"';
    }
    out += ",\"record\":";
    out += body;
    out += ",\"type\":";
    detail::write_canonical(json(type), out, detail::CanonicalStyle::strict, 0);
    out += '}';
    return out;
}

std::string body_text(std::string_view type, const json& record) {
    // The envelope is one level, so the body may use one level less.
    try {
        return canonical_json(record, kMaxCanonicalDepth - 1);
    } catch (const std::invalid_argument& error) {
        // refuse never returns, so control cannot fall off the end of this function.
        refuse(type, error.what());
    }
}

void check_size(std::string_view type, std::size_t size) {
    // Applied to the finished text when sealing and to the raw input when opening, before it is
    // parsed.
    if (size > kMaxCanonicalBytes) {
        refuse(type, "canonical text of " + std::to_string(size) + " bytes exceeds the limit of " +
                         std::to_string(kMaxCanonicalBytes) + " bytes");
    }
}

}  // namespace

std::string sha256_digest(std::string_view bytes) {
    // The algorithm fetched once and a context kept per thread: a digest of a
    // few bytes (every value a checkpoint stores) otherwise costs more in
    // looking the algorithm up and allocating than in hashing.
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    struct FreeContext {
        void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
    };
    // One context per thread, reused: EVP_DigestInit_ex2 resets it on each call.
    thread_local const std::unique_ptr<EVP_MD_CTX, FreeContext> context(EVP_MD_CTX_new());
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    // A failed fetch stays null for the life of the process, so every later call throws too.
    if (sha256 == nullptr || !context || EVP_DigestInit_ex2(context.get(), sha256, nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1) {
        throw std::runtime_error("cannot compute a SHA-256 digest");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text = "sha256:";
    text.reserve(7 + 2 * size);
    // Each byte becomes two lowercase hex digits, high nibble first, so 0x3c gives "3c"; a 32-byte
    // SHA-256 digest gives the 64 digits that is_sha256_digest expects.
    for (unsigned int i = 0; i < size; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0f];
    }
    return text;
}

bool is_sha256_digest(std::string_view text) noexcept {
    constexpr std::string_view kPrefix = "sha256:";
    if (text.size() != kPrefix.size() + 64 || text.substr(0, kPrefix.size()) != kPrefix) return false;
    for (char c : text.substr(kPrefix.size())) {
        // Only lowercase is accepted, as sha256_digest writes it.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string canonical_json(const json& value, std::size_t max_depth) {
    std::string out;
    detail::write_canonical(value, out, detail::CanonicalStyle::strict, max_depth);
    return out;
}

SealedText seal_record(std::string_view type, const json& record) {
    const std::string body = body_text(type, record);
    SealedText sealed;
    // The id hashes the envelope without an id, and the text then embeds it, so checking an id
    // means re-running this same step on the opened record.
    sealed.id = sha256_digest(envelope(type, nullptr, body));
    sealed.text = envelope(type, &sealed.id, body);
    check_size(type, sealed.text.size());
    return sealed;
}

std::string sealed_record_text(std::string_view type, std::string_view id, const json& record) {
    // Copied because envelope takes a pointer to a std::string.
    const std::string known(id);
    return envelope(type, &known, body_text(type, record));
}

OpenedRecord open_record(std::string_view type, std::string_view text) {
    check_size(type, text.size());
    json document;
    try {
        document = parse_json(text, kMaxCanonicalDepth);
    } catch (const JSONTextError& error) {
        refuse(type, std::string("text is not valid: ") + error.what());
    }
    // Together with the four member checks below, a size of 4 means the object has exactly these
    // keys and no others.
    if (!document.is_object() || document.size() != 4) {
        refuse(type, "text is not a record: expected an object of \"format\", \"id\", \"record\" and \"type\"");
    }
    const json& format = member(document, "format");
    if (!format.is_number_unsigned() || format.get<std::uint64_t>() != kCanonicalFormat) {
        refuse(type, "unknown format (this engine reads format " + std::to_string(kCanonicalFormat) + ")");
    }
    const json& tag = member(document, "type");
    if (!tag.is_string() || tag.get_ref<const std::string&>() != type) {
        refuse(type, "text holds a record of another type");
    }
    // Looked up, never inserted: operator[] would add a missing member and move
    // the members already found.
    const auto id = document.find("id");
    const auto record = document.find("record");
    if (id == document.end() || !id->is_string()) refuse(type, "member \"id\" must be a string");
    if (record == document.end() || !record->is_object()) refuse(type, "member \"record\" must be an object");
    // The parsed document is local, so its id string and record are moved out rather than copied.
    return OpenedRecord{std::move(id->get_ref<std::string&>()), std::move(*record)};
}

void check_resealed(std::string_view type, std::string_view text, const OpenedRecord& opened,
                    const SealedText& resealed) {
    // The id is compared first: content that hashes differently is reported as such, even if its
    // text is also not canonical.
    if (opened.id != resealed.id) refuse(type, "id does not match the record's content");
    if (text != resealed.text) refuse(type, "text is not in canonical form");
}

}  // namespace tovaline::core
