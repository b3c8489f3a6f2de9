/*
 * Builds the std::invalid_argument refusals the program layer's records throw, each message
 * starting with the record's where text and a colon. The digest form is tested by
 * core::is_sha256_digest, and require_text refuses only an empty value.
 */
#include "record_fields.hpp"

#include <stdexcept>

#include "tovaline/core/canonical_record.hpp"

namespace tovaline::program::detail {

void require_digest(std::string_view where, std::string_view field, std::string_view value) {
    if (!core::is_sha256_digest(value)) {
        throw std::invalid_argument(std::string(where) + ": " + std::string(field) +
                                    " must be \"sha256:\" followed by 64 lowercase hex digits");
    }
}

void require_text(std::string_view where, std::string_view field, std::string_view value) {
    if (value.empty()) throw std::invalid_argument(std::string(where) + ": " + std::string(field) + " is empty");
}

void refuse(std::string_view where, const std::string& what) {
    throw std::invalid_argument(std::string(where) + ": " + what);
}

}  // namespace tovaline::program::detail
