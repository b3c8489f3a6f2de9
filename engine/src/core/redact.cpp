/*
 * Replaces each occurrence of secret in text with ***, resuming the search after the inserted
 * mask; an empty secret leaves text unchanged.
 */
#include "tovaline/core/redact.hpp"

namespace tovaline::core {

std::string redact_secret(std::string text, std::string_view secret) {
    constexpr std::string_view kMask = "***";
    if (secret.empty()) return text;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMask.size()))
        text.replace(at, secret.size(), kMask);
    return text;
}

}  // namespace tovaline::core
